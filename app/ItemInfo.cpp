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
    if (!P->Value().IsEmpty()) {
      TVariant I4;
      if (FAILED(VariantChangeType(I4.put(), const_cast<VARIANT*>(P->Value().get()), 0, VT_I4)))
        throw EConvertError(L"Could not convert variant of type (" + IntToStr(P->Value().vt()) +
                            L") into type (Integer)");
      Rights = I4.get()->lVal;
    }
    Info.HasAccessRights = true;
    Info.Readable = (Rights & 1) != 0;
    Info.Writable = (Rights & 2) != 0;
  }
}

}  // namespace tovi
