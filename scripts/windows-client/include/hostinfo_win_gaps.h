// Included before client/hostinfo_win.cpp: what it takes from the Visual Studio headers and
// mingw-w64's lack.
#pragma once
#include <stdio.h>
#include <immintrin.h>
// mingw-w64 declares _xgetbv itself (an intrinsic, built with -mxsave).
#define HAVE_DECL__XGETBV 1
#define snprintf_s(buffer, size, ...) snprintf(buffer, size, __VA_ARGS__)
#ifndef PRODUCT_PRO_WORKSTATION
#define PRODUCT_PRO_WORKSTATION 0x000000A1
#endif
#ifndef PRODUCT_PRO_WORKSTATION_N
#define PRODUCT_PRO_WORKSTATION_N 0x000000A2
#endif
#ifndef PRODUCT_DATACENTER_A_SERVER_CORE
#define PRODUCT_DATACENTER_A_SERVER_CORE 0x00000091
#endif
#ifndef PRODUCT_STANDARD_A_SERVER_CORE
#define PRODUCT_STANDARD_A_SERVER_CORE 0x00000092
#endif
