/// @file
/// Exceptions, text and time helpers shared by the whole library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tovi {

using TDateTime = double;  ///< days since 1899-12-30, fraction = time of day

/// Root of every exception the library raises. Carries a wide message; what()
/// gives a UTF-8 copy for code that only knows std::exception.
class Exception : public std::exception {
public:
  /// The exception with message Msg.
  explicit Exception(std::wstring Msg);
  virtual ~Exception() = default;
  /// The message, as raised.
  const std::wstring& Message() const noexcept { return FMessage; }
  /// Replaces the message (what() follows).
  void SetMessage(std::wstring Msg);
  /// The message in UTF-8; valid while the exception lives.
  const char* what() const noexcept override { return FNarrow.c_str(); }

private:
  std::wstring FMessage;
  std::string FNarrow;
};

/// Declares exception class Name derived from Base, with Base's constructors.
#define TOVI_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {               \
  public:                                  \
    using Base::Base;                      \
  };

/// A text or value that cannot be converted (for example bytes that are not UTF-8).
TOVI_DECLARE_EXCEPTION(EConvertError, Exception)
/// A list index out of bounds, or a list operation that does not apply.
TOVI_DECLARE_EXCEPTION(EListError, Exception)
/// A call of an operation its class does not provide.
TOVI_DECLARE_EXCEPTION(EAbstractError, Exception)
/// An object that does not answer the interface asked for ("Interface not supported").
TOVI_DECLARE_EXCEPTION(EIntfCastError, Exception)
/// A malformed file mask (MatchesMask).
TOVI_DECLARE_EXCEPTION(EMaskException, Exception)
/// A failed internal check.
TOVI_DECLARE_EXCEPTION(EAssertionFailed, Exception)
/// An invalid or duplicate component name.
TOVI_DECLARE_EXCEPTION(EComponentError, Exception)
/// Base of the errors of streams and files.
TOVI_DECLARE_EXCEPTION(EStreamError, Exception)
/// A stream that ends early, or stored properties that cannot be read back.
TOVI_DECLARE_EXCEPTION(EReadError, EStreamError)
/// A stream that takes fewer bytes than written.
TOVI_DECLARE_EXCEPTION(EWriteError, EStreamError)
/// A file that cannot be opened.
TOVI_DECLARE_EXCEPTION(EFOpenError, EStreamError)
/// A file that cannot be created.
TOVI_DECLARE_EXCEPTION(EFCreateError, EStreamError)
/// Malformed text of published properties (with its line).
TOVI_DECLARE_EXCEPTION(EParserError, Exception)
/// A thread that cannot be created or waited for.
TOVI_DECLARE_EXCEPTION(EThread, Exception)

/// The system's COM error: a failed HRESULT with the system's text for it.
class EOleSysError : public Exception {
public:
  /// The error for Code, with the system's text for it (OleErrorMessage).
  explicit EOleSysError(HRESULT Code);
  /// The error for Code with a message of the caller's.
  EOleSysError(std::wstring Msg, HRESULT Code) : Exception(std::move(Msg)), FErrorCode(Code) {}
  /// The failed HRESULT.
  HRESULT ErrorCode() const noexcept { return FErrorCode; }

private:
  HRESULT FErrorCode;
};

/// Raises EOleSysError for a failed HRESULT; returns the code otherwise.
HRESULT OleCheck(HRESULT Result);

/// Text of the system for an error code, without the trailing line break;
/// empty when the system has none.
std::wstring SysErrorMessage(DWORD Code);

/// Message text of EOleSysError: the system text, or "OLE error %.8X".
std::wstring OleErrorMessage(HRESULT Code);

/// printf-style formatting into a wide string (the C runtime's wide formats: %ls
/// for a wide string, %d, %.8X, ...); any length.
std::wstring Format(const wchar_t* Fmt, ...);
/// Value in decimal.
std::wstring IntToStr(int64_t Value);
std::wstring LowerCase(const std::wstring& S);  ///< ASCII letters only
std::wstring UpperCase(const std::wstring& S);  ///< ASCII letters only
/// True when A and B are equal without regard to the case of ASCII letters.
bool SameText(const std::wstring& A, const std::wstring& B);
/// S without leading and trailing blanks and control characters.
std::wstring Trim(const std::wstring& S);
/// UTF-8 to UTF-16; bytes that are not UTF-8 become replacement characters.
std::wstring Utf8ToWide(const std::string& S);
/// As Utf8ToWide, but bytes that are not UTF-8 raise EConvertError instead of
/// turning into replacement characters.
std::wstring Utf8ToWideStrict(std::string_view S);
/// UTF-16 to UTF-8.
std::string WideToUtf8(const std::wstring& S);

/// The standard exception display: a message box with the exception's text,
/// unless a program or test installs its own display.
/// What shows an exception's message to the user (see SetExceptionDisplay).
using TExceptionDisplay = std::function<void(const std::wstring& Message)>;
/// Installs Display as the standard exception display (empty: the message box again).
void SetExceptionDisplay(TExceptionDisplay Display);
/// Shows E's message through the exception display; a message box titled
/// "Error" when none is installed. A null E shows nothing.
void ShowException(std::exception_ptr E);
/// E's message: Exception::Message, a std::exception's what() (from UTF-8), or
/// "Unknown exception".
std::wstring ExceptionMessage(std::exception_ptr E);

/// Local wall-clock time.
TDateTime Now();
/// A steady clock in the same unit (days), for measuring intervals: it does not
/// jump when the wall clock is set or daylight saving time begins or ends.
TDateTime SteadyNow();
TDateTime FileTimeToDateTime(const FILETIME& Ft);  ///< no time-zone conversion
/// St as a date-time, without time-zone conversion.
TDateTime SystemTimeToDateTime(const SYSTEMTIME& St);
/// False for a date-time before 1601.
bool DateTimeToSystemTime(TDateTime T, SYSTEMTIME& St);

}  // namespace tovi
