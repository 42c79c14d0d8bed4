// opcprop's JSON text of values, time stamps and texts: one piece for every
// command that prints values (read, watch and props).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

#include "SysUtils.h"

namespace tovi::opcprop {

std::wstring JsonString(const std::wstring& S);
// A local time as ISO 8601 text (no zone); empty for an unset time.
std::wstring DateTimeText(TDateTime T);
// A local time as ISO 8601 text with the offset in force at that time; empty
// for an unset time.
std::wstring LocalTimeText(TDateTime T);
// A value as JSON: numbers, Booleans and texts as such, dates as ISO 8601
// texts, arrays as (nested) arrays, an empty value as null; other types as
// their text. What cannot be read as what it says is a text in angle
// brackets: an array whose layout disagrees with its type ("<unreadable
// array>"), arrays of variants nested deeper than MaxArrayNesting ("<arrays
// nested too deep>"), a reference to nothing ("<unreadable value>"); a value
// the platform fails to convert gives the failure's text.
std::wstring JsonValue(const VARIANT& V);

}  // namespace tovi::opcprop
