/*
 * Chooses the vendor library file names at compile time, one set for Windows and one for other
 * platforms, and initialises the replaceable gpu_library_names with them.
 */
#include "host/gpu/probes.h"

namespace {

#ifdef _WIN32
constexpr char cuda_library[] = "nvcuda.dll";
constexpr char cal_library[] = "amdcalrt64.dll";
constexpr char opencl_library[] = "OpenCL.dll";
#else
constexpr char cuda_library[] = "libcuda.so.1";
constexpr char cal_library[] = "libaticalrt.so";
constexpr char opencl_library[] = "libOpenCL.so.1";
#endif

}  // namespace

GpuLibraryNames default_gpu_library_names() { return {cuda_library, cal_library, opencl_library}; }

GpuLibraryNames gpu_library_names = default_gpu_library_names();
