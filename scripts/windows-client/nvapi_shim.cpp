// NVIDIA's NvAPI library is not public, so the test client has none: these stand in for the two
// calls the client makes and fail as NvAPI fails without its library (NVAPI_LIBRARY_NOT_FOUND),
// so the NVIDIA driver version the client reports stays 0, as with no NVIDIA driver. No GPU of
// the test bed is NVIDIA's. (C linkage: the names are all the linker matches.)
extern "C" {

int __cdecl NvAPI_Initialize() { return -2; }

int __cdecl NvAPI_SYS_GetDriverAndBranchVersion(unsigned int* version, char* branch) {
    if (version) *version = 0;
    if (branch) branch[0] = '\0';
    return -2;
}
}
