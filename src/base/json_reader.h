#pragma once
// A streaming JSON reader: one document read from bytes, delivered as events to a handler.
//
// Strict JSON (RFC 8259) in UTF-8: no comments, no trailing commas, no NaN, strings checked for
// valid UTF-8. Exactly one value; only white space (space, tab, line feed, carriage return) may
// follow it. Objects and arrays nest at most k_max_depth deep. Every failure, whether the
// document is malformed or the handler refuses an event, is one message followed by
// " at line L column C": L counts from 1, C is the 1-based byte column of the last character read
// when the fault was found, 0 when nothing of that line was read (an empty body fails
// "at line 1 column 0").

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace base::json {

inline constexpr int k_max_depth = 128;

// A value that is not an object or an array. `text` points into the reader's buffer and is valid
// only during the call that receives it.
struct Scalar {
    enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0; // Unsigned
    std::int64_t negative_value = 0;  // Negative: below zero
    double float_value = 0;           // Float: a fraction, an exponent, or beyond 64 bits
    std::string_view text;            // String
};

enum class Container : std::uint8_t { Object, Array };

// A handler returns an empty Status to go on, or the message that stops reading.
using Status = Result<void, std::string>;

class Handler {
public:
    virtual ~Handler() = default;
    virtual Status on_scalar(const Scalar& value) = 0;
    // Called when '{' or '[' has been read.
    virtual Status on_start(Container container) = 0;
    // Called for each key of an object, before its value.
    virtual Status on_key(std::string_view key) = 0;
    // Called when '}' or ']' has been read.
    virtual Status on_end(Container container) = 0;
};

// Reads the whole body, passing each value to the handler in document order.
Status read(std::string_view body, Handler& handler);

// What was found, the usual way: string "abc", integer `5`, integer `-1`, floating point `1.5`,
// boolean `true`, null, map, sequence.
std::string describe(const Scalar& value);
std::string describe(Container container);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);

} // namespace base::json
