/// @file
/// The text form of published properties: a component written as
/// @code{.unparsed}
///   object OPCServer: TToviServer
///     ServerName = 'OpcSim.DA3'
///     Active = True
///     Protocol = coCOM
///     OPCGroupDefault.UpdateRate = 1000
///     Params.Strings = (
///       'xml-user='
///       'xml-pass=')
///     OPCGroups = <>
///   end
/// @endcode
/// and read back. Strings stand in single quotes (a quote doubled); control and
/// non-ASCII characters are written as \#nnn, so the text itself is plain ASCII.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tovi/Classes.h"
#include "tovi/Streams.h"

namespace tovi {

struct TTextProp;

/// One value as it stands in the text.
struct TTextValue {
  /// The kind of value.
  enum TType { vaInt, vaFloat, vaString, vaIdent, vaSet, vaList, vaCollection };
  /// Which of the fields below holds the value.
  TType Type = vaInt;
  /// vaInt.
  int64_t Int = 0;
  /// vaFloat.
  double Float = 0;
  std::wstring Str;                                ///< vaString, vaIdent
  std::vector<std::wstring> Items;                 ///< vaSet identifiers, vaList strings
  std::vector<std::vector<TTextProp>> CollItems;   ///< vaCollection
};

/// One property line (or block) of the text.
struct TTextProp {
  std::wstring Name;  ///< dotted for properties of nested objects
  /// The value.
  TTextValue Value;
  /// The line it starts on, for messages.
  int Line = 0;
};

/// One object of the text: its name, class and properties.
struct TTextObject {
  /// The component's name; empty when the header names only the class.
  std::wstring Name;
  /// The class named in the header.
  std::wstring ClassName;
  /// The properties in text order.
  std::vector<TTextProp> Props;
};

/// Raises EParserError (with the line number) on malformed or truncated text.
TTextObject ParseObjectText(const std::string& Text);
/// Obj as text, the form ParseObjectText reads (plain ASCII, CR LF lines).
std::string WriteObjectText(const TTextObject& Obj);

/// The kind of a published property.
enum class TPropKind { pkInteger, pkFloat, pkString, pkBoolean, pkEnum, pkSet, pkStringList, pkClass, pkCollection };

/// A published property: how to read, write and whether to store it.
struct TPropInfo {
  /// The property's name.
  std::wstring Name;
  /// Its kind.
  TPropKind Kind = TPropKind::pkInteger;
  /// Reads the value (not for pkClass and pkCollection).
  std::function<TTextValue()> Get;
  /// Applies a value read from text; raises when it cannot.
  std::function<void(const TTextValue&)> Set;
  std::function<bool()> IsStored;      ///< empty: always stored
  /// Raises when a value of the right kind still cannot be applied; a load checks
  /// every value this way before it applies any.
  std::function<void(const TTextValue&)> Check;
  std::vector<std::wstring> Idents;    ///< pkEnum, pkSet: member identifiers by ordinal
  TPersistent* Object = nullptr;       ///< pkClass
  TCollection* Collection = nullptr;   ///< pkCollection
};

/// Published properties of one object, in declaration order.
class TPropList {
public:
  /// Whether the property is stored now (empty: always).
  using TStoredFn = std::function<bool()>;
  /// A 32-bit integer property.
  void AddInteger(const std::wstring& Name, std::function<int32_t()> Get, std::function<void(int32_t)> Set,
                  TStoredFn Stored = {});
  /// A floating-point property.
  void AddFloat(const std::wstring& Name, std::function<double()> Get, std::function<void(double)> Set,
                TStoredFn Stored = {});
  /// Stored when not empty unless Stored says otherwise.
  void AddString(const std::wstring& Name, std::function<std::wstring()> Get,
                 std::function<void(const std::wstring&)> Set, TStoredFn Stored = {});
  /// A Boolean property (True/False in the text).
  void AddBoolean(const std::wstring& Name, std::function<bool()> Get, std::function<void(bool)> Set,
                  TStoredFn Stored = {});
  /// An enumeration, written as the identifier of its ordinal in Idents.
  void AddEnum(const std::wstring& Name, std::vector<std::wstring> Idents, std::function<int()> Get,
               std::function<void(int)> Set, TStoredFn Stored = {});
  /// Sets of up to 32 members, bit n = member n.
  void AddSet(const std::wstring& Name, std::vector<std::wstring> Idents, std::function<uint32_t()> Get,
              std::function<void(uint32_t)> Set, TStoredFn Stored = {});
  /// Stored when not empty unless Stored says otherwise.
  void AddStrings(const std::wstring& Name, std::function<TStringList()> Get,
                  std::function<void(const TStringList&)> Set, TStoredFn Stored = {});
  /// A nested object whose own published properties are written as Name.Property.
  void AddObject(const std::wstring& Name, TPersistent* Object);
  /// A collection, written as a list of items each with its own properties.
  void AddCollection(const std::wstring& Name, TCollection* Collection);

  /// The properties in the order added.
  const std::vector<TPropInfo>& Items() const { return FItems; }
  /// The property added last (to give it a Check).
  TPropInfo& Last() { return FItems.back(); }
  const TPropInfo* Find(const std::wstring& Name) const;  ///< ignores ASCII case

private:
  std::vector<TPropInfo> FItems;
};

/// Copies every published property of Source into Target, nested objects and
/// collections included (a collection of Target is made again). The classes must
/// publish the same properties; raises EReadError for one Target lacks.
void AssignPublished(TPersistent& Target, TPersistent& Source);

/// Writes Component as text: header, stored properties (inherited first), "end".
void WriteComponentText(TComponent& Component, TStream& Stream);

/// Reads text written by WriteComponentText into Component. The whole text is
/// parsed and checked against the component's properties before anything is
/// applied, so malformed text leaves the component as it was. The properties are
/// then applied in order in the loading state, the component takes the stored
/// name, and Loaded ends the read. Should a setter still raise, every property
/// and the name are put back before the error goes on.
void ReadComponentText(TComponent& Component, TStream& Stream);

}  // namespace tovi
