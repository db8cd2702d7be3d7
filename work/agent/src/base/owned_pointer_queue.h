// COwnedPointerQueue<T>: hands objects from the threads that make them to the
// one thread that runs them. A queued object belongs to the queue until it is
// taken; those never taken are deleted with the queue.
//
// Thread ownership: Push and Wake from any thread (the queue locks itself);
// Take from the one consuming thread.
#ifndef QUV_OWNED_POINTER_QUEUE_H
#define QUV_OWNED_POINTER_QUEUE_H

#include <cassert>
#include <cstring>
#include <memory>

#include "data_buffer_stl_deque.h"

template <class T>
class COwnedPointerQueue {
public:
    COwnedPointerQueue() : m_deq(true, 0) {}
    ~COwnedPointerQueue()
    {
        while (Take(0) != nullptr) {
        }
    }
    COwnedPointerQueue(const COwnedPointerQueue&) = delete;
    COwnedPointerQueue& operator=(const COwnedPointerQueue&) = delete;

    void Push(T* pObject)
    {
        m_deq.Push(reinterpret_cast<const char*>(&pObject), sizeof(pObject), tovr_lib::TOVR_DATA_NORMAL_PRI);
    }
    // Waits up to nWaitMs for an object; null when none came (Wake ends the
    // wait early).
    std::unique_ptr<T> Take(uint32_t nWaitMs)
    {
        uint32_t nSize = 0;
        char* pData = m_deq.GetFrontAndPop(nSize, nWaitMs);
        if (pData == nullptr) {
            return nullptr;
        }
        T* pObject = nullptr;
        assert(nSize == sizeof(pObject));
        memcpy(&pObject, pData, sizeof(pObject));
        tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
        return std::unique_ptr<T>(pObject);
    }
    // Ends the consumer's wait in Take at once, queued objects or not.
    void Wake() { m_deq.SetEvent(); }

private:
    tovr_lib::CDataBufferSTLDeque m_deq;
};

#endif
