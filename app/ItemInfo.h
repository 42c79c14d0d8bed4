// What the tool shows of an item: canonical data type (property 1), description
// (property 101) and access rights (property 5), derived from its properties.
// Shared by the property info form and the command-line tool.
#pragma once

#include <string>

#include "ToviDA.h"

namespace tovi {

constexpr int32_t PropDataType = 1;
constexpr int32_t PropAccessRights = 5;
constexpr int32_t PropDescription = 101;

struct TItemInfo {
  bool HasDataType = false;
  std::wstring DataType;  // the VARTYPE number as the server gives it, as text
  bool HasDescription = false;
  std::wstring Description;
  bool HasAccessRights = false;
  bool Readable = false;
  bool Writable = false;
  int32_t Error = 0;  // result code of the item's error entry; 0 when it was queried
};

// Asks for properties 1, 101 and 5, with values, of every item in Browser.
void AddItemInfoProperties(TToviPropertyBrowser& Browser);

// Derives the shown values from an item's property list. An access-rights value
// that is no integer raises EConvertError, after the other values were set.
void DeriveItemInfo(const TToviItemProperties& Props, TItemInfo& Info);

}  // namespace tovi
