// Included before lib/run_app_windows.cpp: GetUserNameEx, which the Visual Studio headers
// reach through windows.h and mingw-w64's only through security.h.
#pragma once
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <security.h>
