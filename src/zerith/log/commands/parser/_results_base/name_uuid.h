// Name-based (version 3, MD5) UUIDs of RFC 4122 in the X.500 namespace, as
// the interpreter's uuid.uuid3(uuid.NAMESPACE_X500, name) writes them. The
// scan makes one per execution, often tens of thousands per section.
#pragma once

#include <string>
#include <string_view>

namespace zerith::results_base {

// The 36-character lowercase hyphenated text of uuid3(NAMESPACE_X500, name),
// `name` given as its UTF-8 bytes.
std::string uuid3_x500(std::string_view name);

}  // namespace zerith::results_base
