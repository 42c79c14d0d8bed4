// The program: the library's modules start with the program, then the leak
// report, the application object, the main window, the hidden second form and
// the message loop.
#include <windows.h>
#if defined(_MSC_VER) && defined(_DEBUG)
#include <crtdbg.h>
#endif

#include "tovi/ComTypes.h"
#include "tovi/Forms.h"
#include "ToviCom.h"
#include "uMain.h"

using namespace tovi;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#if defined(_MSC_VER) && defined(_DEBUG)
  _CrtSetDbgFlag(_CRTDBG_ALLOC_MEM_DF | _CRTDBG_LEAK_CHECK_DF);
#endif
  TComApartment Apartment(COINIT_APARTMENTTHREADED);
  // Before any server object: the process's security is fixed by its first use.
  InitializeComSecurity();
  try {
    Application()->Initialize();
    Application()->SetTitle(L"OPC Property Info");
    // Errors that leave an event handler: a message box owned by the modal
    // dialog while one is open, otherwise by the active window.
    SetExceptionDisplay([](const std::wstring& Message) {
      MessageBox(Message, Application()->Title(), MB_OK | MB_ICONERROR);
    });
    // The property info form comes first and so is the main window.
    Application()->CreateForm<TOPCConnectForm1>();
    // A second connect form: made, never shown, with its own inactive server component.
    Application()->CreateForm<TOPCConnectForm>();
    Application()->Run();
  } catch (...) {
    Application()->HandleException();
  }
  Application()->DestroyForms();
  return 0;
}
