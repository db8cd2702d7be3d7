/*
 * Wraps one dlopen handle: Init opens a library, GetProcAddress looks up symbols in it, and
 * UnInit, also run by the destructor, closes it and clears the handle.
 */
#include "dll.h"

#include <dlfcn.h>

namespace tovr_lib {

CDLL::CDLL() : m_hDll(nullptr) {}

CDLL::~CDLL()
{
    UnInit();
}

int CDLL::Init(const char* pszName)
{
    // A second Init keeps the library already open and reports success, even for another name.
    if (m_hDll != nullptr)
        return 0;
    m_hDll = dlopen(pszName, RTLD_LAZY);
    return m_hDll != nullptr ? 0 : -1;
}

void CDLL::UnInit()
{
    if (m_hDll == nullptr)
        return;
    dlclose(m_hDll);
    m_hDll = nullptr;
}

void* CDLL::GetProcAddress(const char* lpProcName)
{
    if (m_hDll == nullptr || lpProcName == nullptr)
        return nullptr;
    return dlsym(m_hDll, lpProcName);
}

}  // namespace tovr_lib
