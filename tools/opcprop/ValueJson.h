// opcprop's text and JSON of values, data types, time stamps and texts: one
// piece for every command that prints them.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

#include "tovi/SysUtils.h"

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
// A value as text for the tab-separated outputs: as the library's
// VariantToStr, but dates (scalars and array elements) in ISO 8601.
std::wstring ValueText(const VARIANT& V);
// A VARTYPE's name as the library names data types ("R8", "BSTR"), with
// " array" for an array and " byref" for a reference; empty for a type the
// library has no name for.
std::wstring TypeName(VARTYPE T);
// A VARTYPE for people: its name and number ("R8 (5)"), or the number alone.
std::wstring TypeText(VARTYPE T);
// A server state by the library's name for it and its number ("running (1)");
// "unknown (N)" for a state the library has no name for.
std::wstring ServerStateText(int32_t State);
// A double as the shortest text that reads back as the same double.
std::wstring ShortestReal(double D);

}  // namespace tovi::opcprop
