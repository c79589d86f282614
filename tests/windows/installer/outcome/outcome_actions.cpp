// The custom actions of the test's small installer packages: each ends the
// installation as Windows Installer lets a custom action end it.

#include <windows.h>
// After windows.h, whose types it uses.
#include <msi.h>

extern "C" {

__declspec(dllexport) UINT __stdcall Succeed(MSIHANDLE) { return ERROR_SUCCESS; }
// A fatal error: msiexec ends with 1603.
__declspec(dllexport) UINT __stdcall Fail(MSIHANDLE) { return ERROR_INSTALL_FAILURE; }
// As if the member had pressed Cancel: msiexec ends with 1602.
__declspec(dllexport) UINT __stdcall Cancel(MSIHANDLE) { return ERROR_INSTALL_USEREXIT; }

}  // extern "C"
