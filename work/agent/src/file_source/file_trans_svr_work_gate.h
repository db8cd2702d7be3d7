// CWorkGate: the one way out to the peers for the replies about one
// registration of a source work. The manager shuts it when the work is
// deleted and answers the delete at once, without waiting for the read
// threads: one may be in a call of a hung file system for as long as that
// lasts, and whatever it reads afterwards finds the gate shut. A
// registration of the same work id behind the delete has a gate of its own.
//
//   read thread:  IsOpen? ─► read ─► Pass(hand to the listener) ─► peer
//   manager:      Shut ─► answer the delete
//
// A reply is handed to the listener inside Pass, under the gate's lock, so
// once Shut returns no reply of the work is handed on (those handed on
// before still arrive).
//
// Thread ownership: any thread. m_lock guards the flag and is held over a
// hand-over, which takes the listener's queue locks under it (and the log's);
// nothing takes m_lock under another lock.
#ifndef QUV_FILE_TRANS_SVR_WORK_GATE_H
#define QUV_FILE_TRANS_SVR_WORK_GATE_H

#include "lock.h"

class CWorkGate {
public:
    // Read threads: runs handOver while the gate is open; false, without
    // running it, once it is shut.
    template <class HandOver>
    bool Pass(HandOver handOver) EXCLUDES(m_lock)
    {
        tovr_lib::CAutoLock lock(m_lock);
        if (m_bShut) {
            return false;
        }
        handOver();
        return true;
    }
    bool IsOpen() EXCLUDES(m_lock)
    {
        tovr_lib::CAutoLock lock(m_lock);
        return !m_bShut;
    }
    // Manager thread: from its return on, no Pass hands anything on.
    void Shut() EXCLUDES(m_lock)
    {
        tovr_lib::CAutoLock lock(m_lock);
        m_bShut = true;
    }

private:
    tovr_lib::CLock m_lock;
    bool m_bShut GUARDED_BY(m_lock) = false;
};

#endif
