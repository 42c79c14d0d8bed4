// Exceptions, text and time helpers shared by the whole library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tovi {

using TDateTime = double;  // days since 1899-12-30, fraction = time of day

// Root of every exception the library raises. Carries a wide message; what()
// gives a UTF-8 copy for code that only knows std::exception.
class Exception : public std::exception {
public:
  explicit Exception(std::wstring Msg);
  virtual ~Exception() = default;
  const std::wstring& Message() const noexcept { return FMessage; }
  void SetMessage(std::wstring Msg);
  const char* what() const noexcept override { return FNarrow.c_str(); }

private:
  std::wstring FMessage;
  std::string FNarrow;
};

#define TOVI_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {               \
  public:                                  \
    using Base::Base;                      \
  };

TOVI_DECLARE_EXCEPTION(EConvertError, Exception)
TOVI_DECLARE_EXCEPTION(EListError, Exception)
TOVI_DECLARE_EXCEPTION(EAbstractError, Exception)
TOVI_DECLARE_EXCEPTION(EIntfCastError, Exception)
TOVI_DECLARE_EXCEPTION(EMaskException, Exception)
TOVI_DECLARE_EXCEPTION(EAssertionFailed, Exception)
TOVI_DECLARE_EXCEPTION(EComponentError, Exception)
TOVI_DECLARE_EXCEPTION(EStreamError, Exception)
TOVI_DECLARE_EXCEPTION(EReadError, EStreamError)
TOVI_DECLARE_EXCEPTION(EWriteError, EStreamError)
TOVI_DECLARE_EXCEPTION(EFOpenError, EStreamError)
TOVI_DECLARE_EXCEPTION(EFCreateError, EStreamError)
TOVI_DECLARE_EXCEPTION(EParserError, Exception)
TOVI_DECLARE_EXCEPTION(EThread, Exception)

// The system's COM error: a failed HRESULT with the system's text for it.
class EOleSysError : public Exception {
public:
  explicit EOleSysError(HRESULT Code);
  EOleSysError(std::wstring Msg, HRESULT Code) : Exception(std::move(Msg)), FErrorCode(Code) {}
  HRESULT ErrorCode() const noexcept { return FErrorCode; }

private:
  HRESULT FErrorCode;
};

// Raises EOleSysError for a failed HRESULT; returns the code otherwise.
HRESULT OleCheck(HRESULT Result);

// Text of the system for an error code, without the trailing line break;
// empty when the system has none.
std::wstring SysErrorMessage(DWORD Code);

// Message text of EOleSysError: the system text, or "OLE error %.8X".
std::wstring OleErrorMessage(HRESULT Code);

std::wstring Format(const wchar_t* Fmt, ...);
std::wstring IntToStr(int64_t Value);
std::wstring LowerCase(const std::wstring& S);  // ASCII letters only
std::wstring UpperCase(const std::wstring& S);  // ASCII letters only
bool SameText(const std::wstring& A, const std::wstring& B);
std::wstring Trim(const std::wstring& S);
std::wstring Utf8ToWide(const std::string& S);
// As Utf8ToWide, but bytes that are not UTF-8 raise EConvertError instead of
// turning into replacement characters.
std::wstring Utf8ToWideStrict(std::string_view S);
std::string WideToUtf8(const std::wstring& S);

// The standard exception display: a message box with the exception's text,
// unless a program or test installs its own display.
using TExceptionDisplay = std::function<void(const std::wstring& Message)>;
void SetExceptionDisplay(TExceptionDisplay Display);
void ShowException(std::exception_ptr E);
std::wstring ExceptionMessage(std::exception_ptr E);

// Local wall-clock time.
TDateTime Now();
// A steady clock in the same unit (days), for measuring intervals: it does not
// jump when the wall clock is set or daylight saving time begins or ends.
TDateTime SteadyNow();
TDateTime FileTimeToDateTime(const FILETIME& Ft);  // no time-zone conversion
TDateTime SystemTimeToDateTime(const SYSTEMTIME& St);
// False for a date-time before 1601.
bool DateTimeToSystemTime(TDateTime T, SYSTEMTIME& St);

}  // namespace tovi
