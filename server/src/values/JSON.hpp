#pragma once
// JSON helpers of the engine's answers: a bit set of ids as an array member, and the reading of a
// boolean request parameter. The JSON reader itself is vrel's (json/JSON.hpp).
namespace vrel {
class Bit;
class OutputStream;
} // namespace vrel

namespace corvan::JSON {

/** "name":["1","2",...] with the members in ascending order; an empty set gives an empty array. */
void printArray(vrel::OutputStream &out, const char *name, const vrel::Bit &set);
/** True for "true", "on" or "1" without regard to case; false for any other text and for null. */
bool parseBoolParameterValue(const char *value) noexcept;

} // namespace corvan::JSON
