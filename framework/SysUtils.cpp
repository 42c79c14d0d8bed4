/*
 * Collects general helpers around a wide-string exception hierarchy. It turns Win32 and COM result
 * codes into readable text, formats printf-style into wide strings, handles ASCII case and
 * trimming, and converts between UTF-8 and UTF-16. An optional display hook shows an exception
 * message, falling back to a message box when none is set. Dates are held as a double counting
 * days since 1899-12-30, converted through FILETIME, and a separate steady clock counts days from
 * the performance counter.
 */
#include "tovi/SysUtils.h"

#include <climits>
#include <cstdarg>
#include <cwchar>
#include <vector>

namespace tovi {

Exception::Exception(std::wstring Msg) { SetMessage(std::move(Msg)); }

void Exception::SetMessage(std::wstring Msg) {
  FMessage = std::move(Msg);
  // A UTF-8 copy is kept in step with the wide text on every change.
  FNarrow = WideToUtf8(FMessage);
}

EOleSysError::EOleSysError(HRESULT Code) : Exception(OleErrorMessage(Code)), FErrorCode(Code) {}

HRESULT OleCheck(HRESULT Result) {
  if (FAILED(Result)) throw EOleSysError(Result);
  return Result;
}

std::wstring SysErrorMessage(DWORD Code) {
  wchar_t* Buf = nullptr;
  DWORD Len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, Code, 0, reinterpret_cast<wchar_t*>(&Buf), 0, nullptr);
  std::wstring Result;
  // Len excludes the terminator; a failed lookup leaves Result empty.
  if (Len && Buf) Result.assign(Buf, Len);
  // The system allocated this buffer, so it is released with LocalFree.
  if (Buf) LocalFree(Buf);
  // Like the system's own message boxes: no trailing line break, blank or full stop.
  while (!Result.empty() && (Result.back() <= L' ' || Result.back() == L'.')) Result.pop_back();
  return Result;
}

namespace {

// Texts for the results a COM client meets most when activation or a call
// fails, for systems that have none of their own for them.
struct TComResultText {
  HRESULT Code;
  const wchar_t* Text;
};
const TComResultText ComResultTexts[] = {
    {static_cast<HRESULT>(0x80040154), L"Class not registered"},
    {static_cast<HRESULT>(0x80040155), L"Interface not registered"},
    {static_cast<HRESULT>(0x800401F0), L"COM is not initialised on this thread"},
    {static_cast<HRESULT>(0x800401F3), L"Invalid class string"},
    {static_cast<HRESULT>(0x80004002), L"No such interface supported"},
    {static_cast<HRESULT>(0x80080005), L"Server execution failed"},
    {static_cast<HRESULT>(0x80080008), L"The object server is stopping"},
    {static_cast<HRESULT>(0x80010001), L"The call was rejected by the server"},
    {static_cast<HRESULT>(0x80010002), L"The call was cancelled: the server did not answer in time"},
    {static_cast<HRESULT>(0x80010105), L"The server raised an exception"},
    {static_cast<HRESULT>(0x80010108), L"The server object has disconnected from its clients"},
    {static_cast<HRESULT>(0x8001010A), L"The server is busy"},
    {static_cast<HRESULT>(0x8001011F), L"The call timed out"},
    {static_cast<HRESULT>(0x80070005), L"Access is denied"},
    {static_cast<HRESULT>(0x800706BA), L"The RPC server is unavailable"},
    {static_cast<HRESULT>(0x800706BE), L"The remote procedure call failed"},
    {static_cast<HRESULT>(0x800706BF), L"The remote procedure call failed and did not execute"},
    {static_cast<HRESULT>(0x800706D9), L"There are no more endpoints available from the endpoint mapper"},
};

}  // namespace

std::wstring OleErrorMessage(HRESULT Code) {
  // Tries, in order, the system text for the whole code, then the system text for a wrapped Win32
  // error, then the table above, then a hex fallback.
  std::wstring Text = SysErrorMessage(static_cast<DWORD>(Code));
  if (!Text.empty()) return Text;
  // A Win32 error carried as a result: the system's text for the error itself.
  if (HRESULT_FACILITY(Code) == FACILITY_WIN32 && FAILED(Code)) {
    // A result built with HRESULT_FROM_WIN32 from error E gets the system's text for E.
    Text = SysErrorMessage(static_cast<DWORD>(HRESULT_CODE(Code)));
    if (!Text.empty()) return Text;
  }
  for (const TComResultText& T : ComResultTexts)
    if (T.Code == Code) return T.Text;
  // Eight upper-case hex digits, zero-padded.
  return Format(L"OLE error %.8X", static_cast<unsigned>(Code));
}

std::wstring Format(const wchar_t* Fmt, ...) {
  std::vector<wchar_t> Buf(256);
  for (;;) {
    va_list Args;
    // The argument list is restarted on every attempt because a consumed va_list cannot be reused.
    va_start(Args, Fmt);
    int N = _vsnwprintf(Buf.data(), Buf.size(), Fmt, Args);
    va_end(Args);
    // Success only when the text and its terminator fit; otherwise the buffer doubles: 256, 512,
    // 1024 and so on.
    if (N >= 0 && static_cast<size_t>(N) < Buf.size()) return std::wstring(Buf.data(), N);
    Buf.resize(Buf.size() * 2);
  }
}

std::wstring IntToStr(int64_t Value) { return std::to_wstring(Value); }

std::wstring LowerCase(const std::wstring& S) {
  std::wstring R(S);
  for (auto& C : R)
    if (C >= L'A' && C <= L'Z') C = static_cast<wchar_t>(C + 32);
  return R;
}

std::wstring UpperCase(const std::wstring& S) {
  std::wstring R(S);
  for (auto& C : R)
    if (C >= L'a' && C <= L'z') C = static_cast<wchar_t>(C - 32);
  return R;
}

bool SameText(const std::wstring& A, const std::wstring& B) { return LowerCase(A) == LowerCase(B); }

std::wstring Trim(const std::wstring& S) {
  size_t B = 0, E = S.size();
  while (B < E && S[B] <= L' ') ++B;
  while (E > B && S[E - 1] <= L' ') --E;
  return S.substr(B, E - B);
}

std::wstring Utf8ToWide(const std::string& S) {
  // Empty input returns at once rather than asking the API to convert zero characters.
  if (S.empty()) return {};
  // The first call measures the output length; the second fills a string of exactly that size.
  int N = MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0);
  std::wstring R(N, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), R.data(), N);
  return R;
}

std::wstring Utf8ToWideStrict(std::string_view S) {
  if (S.empty()) return {};
  if (S.size() > static_cast<size_t>(INT_MAX)) throw EConvertError(L"Text too long to convert from UTF-8");
  const int Size = static_cast<int>(S.size());
  const int N = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, S.data(), Size, nullptr, 0);
  // MB_ERR_INVALID_CHARS makes the measuring call fail on any malformed sequence, so a failure
  // here means bad input rather than an empty result.
  if (N <= 0) throw EConvertError(L"Text is not valid UTF-8");
  std::wstring R(N, L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, S.data(), Size, R.data(), N);
  return R;
}

std::string WideToUtf8(const std::wstring& S) {
  if (S.empty()) return {};
  int N = WideCharToMultiByte(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0, nullptr, nullptr);
  std::string R(N, '\0');
  WideCharToMultiByte(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), R.data(), N, nullptr, nullptr);
  return R;
}

namespace {
TExceptionDisplay& Display() {
  // The function-local static is built on first use, so setting a display never depends on
  // initialisation order.
  static TExceptionDisplay D;
  return D;
}
}  // namespace

void SetExceptionDisplay(TExceptionDisplay D) { Display() = std::move(D); }

std::wstring ExceptionMessage(std::exception_ptr E) {
  try {
    // Rethrowing is the only way to inspect the stored exception. Library exceptions give their
    // wide message, standard ones their what() read as UTF-8, and anything else a fixed text.
    std::rethrow_exception(E);
  } catch (const Exception& X) {
    return X.Message();
  } catch (const std::exception& X) {
    return Utf8ToWide(X.what());
  } catch (...) {
    return L"Unknown exception";
  }
}

void ShowException(std::exception_ptr E) {
  // A null exception pointer shows nothing.
  if (!E) return;
  std::wstring Msg = ExceptionMessage(E);
  // A display hook, when one is set, replaces the message box.
  if (Display())
    Display()(Msg);
  else
    MessageBoxW(nullptr, Msg.c_str(), L"Error", MB_OK | MB_ICONERROR);
}

TDateTime SystemTimeToDateTime(const SYSTEMTIME& St) {
  FILETIME Ft;
  if (!SystemTimeToFileTime(&St, &Ft)) throw EConvertError(L"Invalid date/time");
  return FileTimeToDateTime(Ft);
}

TDateTime FileTimeToDateTime(const FILETIME& Ft) {
  // FILETIME counts 100 ns since 1601-01-01; that day lies 109205 days before 1899-12-30.
  ULARGE_INTEGER U;
  U.LowPart = Ft.dwLowDateTime;
  U.HighPart = Ft.dwHighDateTime;
  // A day has 864000000000 ticks of 100 ns (86400 × 10^7), so a zero FILETIME becomes -109205.0.
  return static_cast<double>(U.QuadPart) / 864000000000.0 - 109205.0;
}

bool DateTimeToSystemTime(TDateTime T, SYSTEMTIME& St) {
  double Ticks = (T + 109205.0) * 864000000000.0;
  // The negated test also rejects NaN, for which every comparison is false.
  if (!(Ticks >= 0) || Ticks > 9.2e18) return false;
  ULARGE_INTEGER U;
  U.QuadPart = static_cast<ULONGLONG>(Ticks + 5000.0);  // to the nearest millisecond
  // Adding half a millisecond (5000 ticks) and then dropping the remainder rounds to the nearest
  // millisecond: 17345 ticks becomes 22345, then 20000.
  U.QuadPart -= U.QuadPart % 10000;
  FILETIME Ft;
  Ft.dwLowDateTime = U.LowPart;
  Ft.dwHighDateTime = U.HighPart;
  return FileTimeToSystemTime(&Ft, &St) != FALSE;
}

TDateTime Now() {
  SYSTEMTIME St;
  // Local wall-clock time, not UTC.
  GetLocalTime(&St);
  return SystemTimeToDateTime(St);
}

TDateTime SteadyNow() {
  // The counter frequency is read once and reused on every later call.
  static LARGE_INTEGER Freq = [] {
    LARGE_INTEGER F;
    QueryPerformanceFrequency(&F);
    return F;
  }();
  LARGE_INTEGER C;
  QueryPerformanceCounter(&C);
  // The result is days since the counter's origin, not a calendar date; only differences between
  // two calls are meaningful.
  return static_cast<double>(C.QuadPart) / static_cast<double>(Freq.QuadPart) / 86400.0;
}

}  // namespace tovi
