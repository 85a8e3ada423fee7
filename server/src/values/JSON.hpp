#pragma once
// JSON helpers of the engine's answers: a bit set of ids as an array member, the reading of a
// boolean request parameter, and Text, the answer made in memory without printf (a whole host list is
// tens of thousands of values, and the formatting of printf cost more than all the rest of it). The JSON
// reader itself is vrel's (json/JSON.hpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace vrel {
class Bit;
class OutputStream;
} // namespace vrel

namespace corvan::JSON {

/** "name":["1","2",...] with the members in ascending order; an empty set gives an empty array. */
void printArray(vrel::OutputStream &out, const char *name, const vrel::Bit &set);
/** True for "true", "on" or "1" without regard to case; false for any other text and for null. */
bool parseBoolParameterValue(const char *value) noexcept;

/** A JSON text growing in memory; each append gives the text back, so that a row reads as one chain. */
class Text {
public:
    explicit Text(size_t capacity = 256) { text_.reserve(capacity); }

    /** Bytes as they stand. */
    Text &raw(std::string_view s) {
        text_.append(s);
        return *this;
    }
    /** As "%lld" prints it. */
    Text &number(long long n);
    /** As "%.1f" prints it. */
    Text &fixed1(double d);
    /** As String::escapeJSON gives it, without quotes; nothing for null. */
    Text &escaped(const char *s);
    /** A printf format, for the few values of an answer that are not worth the chains above. */
    Text &print(const char *format, ...) __attribute__((format(printf, 2, 3)));

    const std::string &string() const noexcept { return text_; }
    size_t size() const noexcept { return text_.size(); }
    void writeTo(vrel::OutputStream &out) const;

private:
    std::string text_;
};

} // namespace corvan::JSON
