#ifndef TOVR_LIB_DLL_H
#define TOVR_LIB_DLL_H

// Loads one shared library by name and looks up its symbols. Not thread-safe: one owner.

namespace tovr_lib {

class CDLL {
public:
    CDLL();
    ~CDLL();
    CDLL(const CDLL&) = delete;
    CDLL& operator=(const CDLL&) = delete;

    // dlopen with lazy binding; when a library is loaded already nothing changes.
    // 0, or -1 when dlopen fails.
    int Init(const char* pszName);
    // dlclose of the loaded library, if any.
    void UnInit();
    // The symbol's address; null when nothing is loaded or the name is unknown.
    void* GetProcAddress(const char* lpProcName);

private:
    void* m_hDll;  // null when no library is loaded
};

}  // namespace tovr_lib

#endif  // TOVR_LIB_DLL_H
