%code top {
// The JSON grammar. The text is one value of any kind, or nothing. Members and values are gathered by left
// recursion, so the parser stack grows with the nesting depth only.
}

%code requires {
namespace vrel {
class JSONContext;
}
}

%code {
#include <cerrno>
#include <cstdlib>

#include "exceptions/Exception.hpp"
#include "json/JSONContext.hpp"

namespace {

// The handler runs inside the generated parser: what it raises is kept in the context and raised again
// by JSON::parse once the parser has returned; an action that failed aborts the parse.
struct Events {
    template <typename F> static bool emit(vrel::JSONContext &ctx, int type, F &&setValue) noexcept {
        return ctx.boundary_.guard([&] {
            vrel::JSONElement *el = ctx.element_;
            el->type = type;
            setValue(el);
            el->handler(el);
        });
    }

    static bool emit(vrel::JSONContext &ctx, int type) noexcept {
        return emit(ctx, type, [](vrel::JSONElement *) {});
    }

    static bool text(vrel::JSONContext &ctx, int type, const char *s) noexcept {
        return emit(ctx, type, [s](vrel::JSONElement *el) { el->value.string = s; });
    }

    static bool boolean(vrel::JSONContext &ctx, bool b) noexcept {
        return emit(ctx, vrel::JSON::Boolean, [b](vrel::JSONElement *el) { el->value.boolean = b; });
    }

    static bool integer(vrel::JSONContext &ctx, const char *s) noexcept {
        return emit(ctx, vrel::JSON::Integer, [s](vrel::JSONElement *el) {
            char *end;
            errno = 0;
            long long n = strtoll(s, &end, 10);
            if (errno || end == s)
                THROW(vrel::NumberFormatException, "For input string %s", s);
            el->value.integer = n;
        });
    }

    static bool real(vrel::JSONContext &ctx, const char *s) noexcept {
        return emit(ctx, vrel::JSON::Real, [s](vrel::JSONElement *el) {
            char *end;
            errno = 0;
            double d = strtod(s, &end);
            if (errno || end == s)
                THROW(vrel::NumberFormatException, "For input string %s", s);
            el->value.real = d;
        });
    }
};

} // namespace

static int json_lex(JSON_STYPE *value, JSON_LTYPE *location, vrel::JSONContext &ctx) { return ctx.next(value, location); }

static void json_error(JSON_LTYPE *location, vrel::JSONContext &ctx, const char *message) {
    ctx.fail(location->first_line, location->first_column, "%s", message);
}
}

%define api.pure full
%define api.prefix {json_}
%define parse.error verbose
%locations
%param {vrel::JSONContext &ctx}

%union {
    const char *text; /* the token's text in the scanner's buffer */
}

/* Declared in this order, the tokens are listed in this order in "expecting" messages. */
%token TRUE "true" FALSE "false" NUL "null"
%token <text> INTEGER "integer" REAL "real" STRING "string"
%token '{' '}' ',' '[' ']' ':'

%%

text:
    %empty
  | value
    ;

value:
    STRING          { if (!Events::text(ctx, vrel::JSON::String, $1)) YYABORT; }
  | INTEGER         { if (!Events::integer(ctx, $1)) YYABORT; }
  | REAL            { if (!Events::real(ctx, $1)) YYABORT; }
  | TRUE            { if (!Events::boolean(ctx, true)) YYABORT; }
  | FALSE           { if (!Events::boolean(ctx, false)) YYABORT; }
  | NUL             { if (!Events::emit(ctx, vrel::JSON::Null)) YYABORT; }
  | object
  | array
    ;

object:
    '{' '}'         { if (!Events::emit(ctx, vrel::JSON::ObjectStart) || !Events::emit(ctx, vrel::JSON::ObjectEnd)) YYABORT; }
  | '{'             { if (!Events::emit(ctx, vrel::JSON::ObjectStart)) YYABORT; }
    members '}'     { if (!Events::emit(ctx, vrel::JSON::ObjectEnd)) YYABORT; }
    ;

members:
    member
  | members ',' member
    ;

member:
    STRING          { if (!Events::text(ctx, vrel::JSON::Key, $1)) YYABORT; }
    ':' value
    ;

array:
    '[' ']'         { if (!Events::emit(ctx, vrel::JSON::ArrayStart) || !Events::emit(ctx, vrel::JSON::ArrayEnd)) YYABORT; }
  | '['             { if (!Events::emit(ctx, vrel::JSON::ArrayStart)) YYABORT; }
    values ']'      { if (!Events::emit(ctx, vrel::JSON::ArrayEnd)) YYABORT; }
    ;

values:
    value
  | values ',' value
    ;
