/*
 * Turns an item's property list into the values shown for it. AddItemInfoProperties asks a
 * property browser for three property IDs, with values. DeriveItemInfo reads those same three IDs
 * back from the result.
 */
#include "ItemInfo.h"

namespace tovi {

void AddItemInfoProperties(TToviPropertyBrowser& Browser) {
  Browser.SetValues(true);
  Browser.AddProperty(PropDataType);
  Browser.AddProperty(PropDescription);
  Browser.AddProperty(PropAccessRights);
}

void DeriveItemInfo(const TToviItemProperties& Props, TItemInfo& Info) {
  Info = TItemInfo();
  // A list of exactly one entry with ID 0 is the item's error entry, and its code goes to Error.
  // None of the three lookups below then finds a property.
  if (Props.Count() == 1 && Props.GetItem(0)->FId == 0) Info.Error = Props.GetItem(0)->FError;
  if (TToviItemProperty* P = Props.ById(PropDataType)) {
    Info.HasDataType = true;
    Info.DataType = VariantToStr(P->Value());
  }
  if (TToviItemProperty* P = Props.ById(PropDescription)) {
    Info.HasDescription = true;
    Info.Description = VariantToStr(P->Value());
  }
  if (TToviItemProperty* P = Props.ById(PropAccessRights)) {
    int32_t Rights = 0;
    // An empty rights value counts as 0. HasAccessRights is still set, with neither flag on.
    if (!P->Value().IsEmpty()) {
      std::optional<int32_t> I4 = VariantAsInt32(*P->Value().get());
      if (!I4)
        throw EConvertError(L"Could not convert variant of type (" + IntToStr(P->Value().vt()) +
                            L") into type (Integer)");
      Rights = *I4;
    }
    Info.HasAccessRights = true;
    // Bit 1 means readable and bit 2 writable. For example, Rights 3 sets both flags and Rights 2
    // sets only Writable.
    Info.Readable = (Rights & 1) != 0;
    Info.Writable = (Rights & 2) != 0;
  }
}

}  // namespace tovi
