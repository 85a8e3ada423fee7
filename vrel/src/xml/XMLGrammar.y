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

%code provides {
/** The parse of buffer input: the same automaton without its tables (below). */
int xml_parse_buffer(vrel::XMLParser &parser);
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

    // The tables hand over names on the heap; buffer input lends them from the lexer.
    static bool startElement(XMLParser &p, char *name, const char *text) noexcept {
        Owned owned(name, free);
        return start(p, name, text);
    }
    static bool start(XMLParser &p, const char *name, const char *text) noexcept {
        return guard(p, [&] { callStart(p, name, text); });
    }

    static bool endElement(XMLParser &p, char *name) noexcept {
        Owned owned(name, free);
        return end(p, name);
    }
    static bool end(XMLParser &p, const char *name) noexcept {
        return guard(p, [&] { callEnd(p, name); });
    }

    static bool emptyElement(XMLParser &p, char *name) noexcept {
        Owned owned(name, free);
        return empty(p, name);
    }
    static bool empty(XMLParser &p, const char *name) noexcept {
        return guard(p, [&] {
            callStart(p, name, nullptr);
            callEnd(p, name);
        });
    }

    static bool attribute(XMLParser &p, char *name, char *value) noexcept {
        Owned ownedName(name, free), ownedValue(value, free);
        return guard(p, [&] {
            if (p.attributeCount_ + 2 >= AttributeSlots)
                THROW(AssertException,
                      "XMLParser: Element attribute table size exceeded. The maximum number of attributes in a <tag> is %d",
                      AttributeSlots);
            value[vrel::decodeXMLEntities(value, strlen(value))] = 0;
            p.attributes_[p.attributeCount_++] = ownedName.release();
            p.attributes_[p.attributeCount_++] = ownedValue.release();
            p.attributes_[p.attributeCount_] = nullptr;
        });
    }

    static int parseBuffer(XMLParser &p) noexcept;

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

// The automaton above, run by hand for buffer input: a report costs no table walk per token. It reads a
// token where the tables read one (a state with one reduction reduces without it), runs the actions at
// the same reductions and counts the stack as the tables do, so that callbacks, error messages and the
// depth bound stay the same. An action that failed aborts; the lexer's error token aborts without a
// message, as the tables do.
int vrel::XMLParser::Actions::parseBuffer(XMLParser &p) noexcept {
    XML_STYPE value;
    int t = XML_EMPTY;
    // The heap text of a token that no action took; names are the lexer's.
    auto discard = [&] {
        if (t == ATTRIBUTE || t == VALUE)
            free(value.text);
        t = XML_EMPTY;
    };
    auto fail = [&] {
        if (t != XML_error)
            syntaxError(p, "syntax error");
        discard();
        return 1;
    };
    // Index of the top state on the tables' stack, which holds YYMAXDEPTH entries.
    long top = 1; // state 0, then the document's elements
    auto push = [&](long at) {
        top = at;
        return at < YYMAXDEPTH - 1;
    };
    auto exhausted = [&] {
        syntaxError(p, "memory exhausted");
        discard();
        return 2;
    };
    long depth = 0;
    for (;;) {
        // The elements of the document or of an open element; top is their index.
        const long elements = top;
        if (t == XML_EMPTY)
            t = token(p, &value);
        if (t == '<') {
            t = XML_EMPTY;
            if (!push(elements + 1))
                return exhausted();
            // An element with neither attributes nor children, most of a report, is read in one go where its
            // tokens would all fit on the stack: the same callbacks at the same places of the scan.
            if (elements + 5 < YYMAXDEPTH - 1) {
                const char *name, *text;
                int leaf = p.lexer_->startLeaf(&name, &text);
                if (leaf == XML_error)
                    return 1;
                if (leaf) {
                    if (!start(p, name, text))
                        return 1;
                    const char *endName = p.lexer_->endLeaf();
                    if (!endName || !end(p, endName))
                        return 1;
                    top = elements;
                    continue;
                }
            }
            if ((t = token(p, &value)) != NAME)
                return fail();
            const char *name = value.ctext;
            t = XML_EMPTY;
            if (!push(elements + 2) || !push(elements + 3))
                return exhausted();
            while ((t = token(p, &value)) == ATTRIBUTE) {
                Owned attribute(value.text, free);
                t = XML_EMPTY;
                if (!push(elements + 4))
                    return exhausted();
                if ((t = token(p, &value)) != VALUE)
                    return fail();
                t = XML_EMPTY;
                if (!push(elements + 5))
                    return exhausted();
                if (!Actions::attribute(p, attribute.release(), value.text))
                    return 1;
                top = elements + 3;
            }
            if (t == EMPTY_END) {
                t = XML_EMPTY;
                if (!push(elements + 4))
                    return exhausted();
                if (!empty(p, name))
                    return 1;
                top = elements;
                continue;
            }
            if (t != '>')
                return fail();
            t = XML_EMPTY;
            if (!push(elements + 4))
                return exhausted();
            t = token(p, &value);
            if (t == XML_error)
                return fail();
            const char *text = nullptr;
            if (t == TEXT) {
                t = XML_EMPTY;
                if (!push(elements + 5))
                    return exhausted();
                text = value.ctext;
            }
            if (!start(p, name, text)) {
                discard();
                return 1;
            }
            top = elements + 2;
            depth++;
        } else if (t == END_TAG && depth > 0) {
            t = XML_EMPTY;
            if (!push(elements + 1))
                return exhausted();
            if ((t = token(p, &value)) != NAME)
                return fail();
            const char *name = value.ctext;
            t = XML_EMPTY;
            if (!push(elements + 2))
                return exhausted();
            if ((t = token(p, &value)) != '>')
                return fail();
            t = XML_EMPTY;
            if (!push(elements + 3))
                return exhausted();
            if (!end(p, name))
                return 1;
            top = elements - 2;
            depth--;
        } else if (t == XML_EOF && depth == 0) {
            return 0;
        } else {
            return fail();
        }
    }
}

int xml_parse_buffer(vrel::XMLParser &parser) { return Actions::parseBuffer(parser); }
