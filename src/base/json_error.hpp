#pragma once
// The error member of an answer, written alike by the simulated API and the
// gateway.

#include <string_view>

#include "base/json.hpp"

namespace base::json {

// Writes the object {"code": ..., "message": ...}.
void write_error_object(Writer& w, std::string_view code, std::string_view message);
// Writes the member "error" holding that object.
void write_error_member(Writer& w, std::string_view code, std::string_view message);

}  // namespace base::json
