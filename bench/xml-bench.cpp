// XML parse throughput on generated agent reports of 200 and 10,000 services: our parser from a buffer and
// from stream input, beside libxml2's SAX parser on the same bytes. Prints MB/s; asserts nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <libxml/parser.h>
#include <string>

#include "../vrel/test/xml/AgentReport.hpp"
#include "xml/XMLParser.hpp"

namespace {

struct Tally {
    long elements = 0;
    long texts = 0;
};

const std::string &report(int services) {
    static const std::string small = vrel::test::agentReport(200);
    static const std::string large = vrel::test::agentReport(10000);
    return services == 200 ? small : large;
}

void setThroughput(benchmark::State &state, size_t bytes) {
    state.counters["MB/s"] = benchmark::Counter((double)bytes * (double)state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytes"] = (double)bytes;
}

void attach(vrel::XMLParser &p) {
    p.setStartElementHandler([](const char *, const char **attributes, const char *text, void *u) {
        auto *t = static_cast<Tally *>(u);
        t->elements++;
        t->texts += (text != nullptr) + (attributes[0] != nullptr);
    });
    p.setEndElementHandler([](const char *, void *) {});
}

void vrelBuffer(benchmark::State &state) {
    const std::string &xml = report((int)state.range(0));
    for (auto _ : state) {
        Tally tally;
        auto p = vrel::XMLParser::createFromBuffer(xml.c_str(), &tally);
        attach(*p);
        if (!p->parse())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tally);
    }
    setThroughput(state, xml.size());
}

void vrelStream(benchmark::State &state) {
    const std::string &xml = report((int)state.range(0));
    for (auto _ : state) {
        Tally tally;
        size_t at = 0;
        // Stream input as a socket delivers it: 2,048 bytes per read.
        auto p = vrel::XMLParser::createFromReader(
            [&xml, &at](char *buffer, size_t size) {
                size_t n = std::min({size, (size_t)2048, xml.size() - at});
                memcpy(buffer, xml.data() + at, n);
                at += n;
                return n;
            },
            &tally);
        attach(*p);
        if (!p->parse())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tally);
    }
    setThroughput(state, xml.size());
}

void libxml2Sax(benchmark::State &state) {
    const std::string &xml = report((int)state.range(0));
    // A bare SAX2 handler: the same work as ours (element and text callbacks), no tree.
    xmlSAXHandler sax;
    memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = [](void *u, const xmlChar *, const xmlChar *, const xmlChar *, int, const xmlChar **, int attributes,
                            int, const xmlChar **) {
        auto *t = static_cast<Tally *>(u);
        t->elements++;
        t->texts += attributes > 0;
    };
    sax.endElementNs = [](void *, const xmlChar *, const xmlChar *, const xmlChar *) {};
    sax.characters = [](void *u, const xmlChar *, int) { static_cast<Tally *>(u)->texts++; };
    sax.cdataBlock = sax.characters;
    for (auto _ : state) {
        Tally tally;
        if (xmlSAXUserParseMemory(&sax, &tally, xml.data(), (int)xml.size()) != 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tally);
    }
    setThroughput(state, xml.size());
}

} // namespace

BENCHMARK(vrelBuffer)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(vrelStream)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(libxml2Sax)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);
