%code top {
// The XML grammar. A document is a sequence of elements; an element is a start tag (optionally followed by
// its text), its child elements and an end tag, or an empty-element tag. Elements are gathered by left
// recursion, so the parser stack grows with the nesting depth only, never with the number of siblings.
}

%code requires {
namespace vrel {
class XMLParser;
}
}

%code {
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "exceptions/Exception.hpp"
#include "xml/XMLLexer.hpp"
#include "xml/XMLParser.hpp"

using Actions = vrel::XMLParser::Actions;

// The callbacks run inside the generated parser: whatever they raise is kept by the lexer and raised
// again by XMLParser::parse once the parser has returned; an action that failed aborts the parse.
struct vrel::XMLParser::Actions {
    using Owned = std::unique_ptr<char, decltype(&free)>;

    template <typename F> static bool guard(XMLParser &p, F &&f) noexcept { return p.lexer_->boundary_.guard(f); }

    static int token(XMLParser &p, XML_STYPE *value) noexcept {
        int t = p.lexer_->next(value);
        // The scanner stops at a token past the bound; the parser reports it as its syntax error.
        if (t == XML_error && p.lexer_->tooLong_ && !p.lexer_->boundary_.failed())
            syntaxError(p, TokenTooLong);
        return t;
    }

    static void callStart(XMLParser &p, const char *name, const char *text) {
        struct Clear {
            XMLParser &p;
            ~Clear() { p.clearAttributes(); }
        } clear{p};
        if (p.startElement_)
            p.startElement_(name, const_cast<const char **>(p.attributes_), text, p.userdata_);
    }

    static void callEnd(XMLParser &p, const char *name) {
        if (p.endElement_)
            p.endElement_(name, p.userdata_);
    }

    static bool startElement(XMLParser &p, char *name, const char *text) noexcept {
        Owned owned(name, free);
        return guard(p, [&] { callStart(p, name, text); });
    }

    static bool endElement(XMLParser &p, char *name) noexcept {
        Owned owned(name, free);
        return guard(p, [&] { callEnd(p, name); });
    }

    static bool emptyElement(XMLParser &p, char *name) noexcept {
        Owned owned(name, free);
        return guard(p, [&] {
            callStart(p, name, nullptr);
            callEnd(p, name);
        });
    }

    static void decodeEntities(char *value) noexcept {
        static const struct {
            const char *entity;
            char c;
        } entities[] = {{"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
        // One pass per entity, in this order, so "&amp;lt;" becomes "&lt;" and is not decoded again.
        for (const auto &e : entities) {
            size_t n = strlen(e.entity);
            char *out = value;
            for (const char *in = value; *in;) {
                if (*in == '&' && strncmp(in, e.entity, n) == 0) {
                    *out++ = e.c;
                    in += n;
                } else {
                    *out++ = *in++;
                }
            }
            *out = 0;
        }
    }

    static bool attribute(XMLParser &p, char *name, char *value) noexcept {
        Owned ownedName(name, free), ownedValue(value, free);
        return guard(p, [&] {
            if (p.attributeCount_ + 2 >= AttributeSlots)
                THROW(AssertException,
                      "XMLParser: Element attribute table size exceeded. The maximum number of attributes in a <tag> is %d",
                      AttributeSlots);
            decodeEntities(value);
            p.attributes_[p.attributeCount_++] = ownedName.release();
            p.attributes_[p.attributeCount_++] = ownedValue.release();
            p.attributes_[p.attributeCount_] = nullptr;
        });
    }

    static void syntaxError(XMLParser &p, const char *message) noexcept {
        if (!p.errorHandler_)
            return;
        guard(p, [&] {
            std::string context = p.lexer_->context(30);
            char text[512];
            snprintf(text, sizeof text, "Parse error at line [%d] near \"%-.29s%s\" -- %s", p.lexer_->line(), context.c_str(),
                     context.size() >= 30 ? "..." : "", message);
            p.errorHandler_(text, p.userdata_);
        });
    }
};

static int xml_lex(XML_STYPE *value, vrel::XMLParser &parser);
static void xml_error(vrel::XMLParser &parser, const char *message) { Actions::syntaxError(parser, message); }
}

%define api.pure full
%define api.prefix {xml_}
%define parse.error simple
%param {vrel::XMLParser &parser}

%union {
    char *text;        /* a heap string the parser owns */
    const char *ctext; /* the lexer's text buffer */
}

%token EMPTY_END 258 "/>"
%token END_TAG 259 "</"
%token <ctext> TEXT 260
%token <text> NAME 261 ATTRIBUTE 262 VALUE 263
%destructor { free($$); } <text>

%%

document:
    elements
    ;

elements:
    %empty
  | elements element
    ;

element:
    start_element elements end_element
  | empty_element
    ;

start_element:
    '<' NAME attributes '>'       { if (!Actions::startElement(parser, $2, nullptr)) YYABORT; }
  | '<' NAME attributes '>' TEXT  { if (!Actions::startElement(parser, $2, $5)) YYABORT; }
    ;

end_element:
    END_TAG NAME '>'              { if (!Actions::endElement(parser, $2)) YYABORT; }
    ;

empty_element:
    '<' NAME attributes EMPTY_END { if (!Actions::emptyElement(parser, $2)) YYABORT; }
    ;

attributes:
    %empty
  | attributes attribute
    ;

attribute:
    ATTRIBUTE VALUE               { if (!Actions::attribute(parser, $1, $2)) YYABORT; }
    ;

%%

static int xml_lex(XML_STYPE *value, vrel::XMLParser &parser) { return Actions::token(parser, value); }
