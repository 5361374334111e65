#pragma once

// Letter case of UTF-8 texts by the Unicode case rules, whatever the
// process's locale. Bytes that are not well-formed UTF-8 pass through as
// they are.

#include <string>
#include <string_view>

namespace sundrel::sysevent {

// "someNewEvent" -> "Some New Event", "fooRAID" -> "Foo R A I D": the first
// character upper-cased, and one blank before every other upper-case letter;
// digits and other characters get none.
std::string SplitCamelCase(std::string_view text);

// Every letter lower-cased ("Ärger RAID" -> "ärger raid").
std::string LowerCase(std::string_view text);

}  // namespace sundrel::sysevent
