#pragma once

#include <optional>
#include <string>
#include <vector>

#include <morvek/frame.hpp>

namespace morvek {

//! The base of every named scene element (obstacles, robots, cameras, points).
//!
//! Tag matching: tags compare without regard to ASCII case; a tag written
//! "param=value" carries the parameter `param` (the text before the first "=")
//! with the value after it. Nothing is trimmed.
struct Element {
    std::string name;                 //!< unique name, for display and identification
    Frame origin;                     //!< pose relative to the parent
    std::vector<std::string> tags;    //!< free-form tags, optionally "param=value"

    Element() = default;
    explicit Element(std::string name, const Frame& origin = Frame::Identity(), std::vector<std::string> tags = {});
    Element(const Element&) = default;
    Element(Element&&) = default;
    Element& operator=(const Element&) = default;
    Element& operator=(Element&&) = default;
    // Virtual so that the Element part of a polymorphic element (a robot)
    // lies at the object's own address, as the bindings' casts assume.
    virtual ~Element() = default;

    //! True when a tag equals `tag`, or a "param=value" tag has the parameter `tag`
    //! (case-insensitive).
    bool has_tag(const std::string& tag) const;

    //! The value of the first tag "param=value" whose parameter equals `tag`
    //! (case-insensitive); empty when there is none. "param=" gives "".
    std::optional<std::string> get_parameter(const std::string& tag) const;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace morvek
