#pragma once

// The one JSON reader for the library's JSON inputs (project and calibration
// files, Studio replies): the whole text is one value, without NUL bytes,
// nested at most `kMaxJsonDepth` deep, with no key repeated in an object,
// whose parsed values take at most about `kMaxJsonMemory` bytes (or the
// caller's smaller bound).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvek::json_reader {

// Deep enough for any scene; shallow enough that neither the reader nor
// recursive code walking the result can exhaust memory or the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The memory the parsed values may take, estimated while parsing (each value
// with its containers' overhead): a text of values that cost far more than
// their bytes (`[{},{},...]` takes about 32 bytes per byte) is refused once
// past it, whatever its size.
inline constexpr std::size_t kMaxJsonMemory = std::size_t{1} << 30;

// Thrown for text that is not such a value; `what` says why (and where,
// when the JSON reader knows), without the file's or sender's name.
struct Refused {
    std::string what;
    bool not_json = false;  // a syntax error: the text is not JSON at all
};

// `max_memory` bounds the estimated memory of the parsed values; a reader of
// untrusted messages passes a small multiple of the message's size.
nlohmann::json parse(std::string_view text, std::size_t max_memory = kMaxJsonMemory);

}  // namespace morvek::json_reader
