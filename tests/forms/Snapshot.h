// PNG pictures of windows as the display shows them.
#pragma once

#include <windows.h>

#include <string>

namespace tovi::test {

// Saves the window, frame included, as Folder\Name.png and prints the path.
// The window may belong to another process of the same display.
void SaveWindow(HWND Wnd, const std::wstring& Folder, const std::wstring& Name);

}  // namespace tovi::test
