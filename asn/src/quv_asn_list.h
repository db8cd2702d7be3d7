// The list operations shared by every generated SEQUENCE OF class.
//
// A doubly linked list of owned elements with a cursor:
//
//   first -> [prev|elmt|next] <-> [prev|elmt|next] <-> [prev|elmt|next] <- last
//                                        ^ curr (or null)
//
// Invariants: count is the number of links; first/last are null exactly when
// the list is empty; walking `next` from first and `prev` from last visit the
// same links in opposite orders. Every insertion and removal below keeps both
// directions linked. The generated class adds the coding and printing.
#ifndef QUV_ASN_LIST_H_
#define QUV_ASN_LIST_H_

#include "quv_asn_codec.h"

#include <cassert>

template <class List, class Element>
class QuvList : public AsnType {
public:
    struct AsnListElmt {
        AsnListElmt* next;
        AsnListElmt* prev;
        Element* elmt;
    };

    // What decoding one element allocates: its link and its object.
    static constexpr std::size_t kDecodeElementCost =
        quv_asn::AllocationCost(sizeof(AsnListElmt)) + quv_asn::AllocationCost(sizeof(Element));

    unsigned long count = 0;
    AsnListElmt* first = nullptr;
    AsnListElmt* curr = nullptr;
    AsnListElmt* last = nullptr;

    QuvList() = default;
    QuvList(const QuvList&) = delete;
    ~QuvList() override { RemoveAll(); }

    // Deep copy; afterwards no element is current.
    QuvList& operator=(const QuvList& that)
    {
        if (this != &that) {
            RemoveAll();
            for (const AsnListElmt* run = that.first; run != nullptr; run = run->next)
                AppendCopy(*run->elmt);
            curr = nullptr;
        }
        return *this;
    }

    // An index past the end selects the last element.
    void SetCurrElmt(unsigned long index)
    {
        curr = first;
        for (unsigned long i = 0; curr != nullptr && curr->next != nullptr && i < index; ++i)
            curr = curr->next;
    }

    // count when no element is current.
    unsigned long GetCurrElmtIndex() const
    {
        unsigned long i = 0;
        for (const AsnListElmt* run = first; run != nullptr; run = run->next, ++i)
            if (run == curr)
                return i;
        return count;
    }

    void SetCurrToFirst() { curr = first; }
    Element* First() const { return first != nullptr ? first->elmt : nullptr; }
    Element* Curr() const { return curr != nullptr ? curr->elmt : nullptr; }
    Element* GoNext()
    {
        if (curr != nullptr)
            curr = curr->next;
        return Curr();
    }

    // New elements in their constructed state; each becomes current.
    Element* Append() { return (curr = LinkAfter(last, new Element))->elmt; }
    Element* Prepend() { return (curr = LinkBefore(first, new Element))->elmt; }
    Element* InsertBefore() { return (curr = LinkBefore(curr != nullptr ? curr : first, new Element))->elmt; }
    Element* InsertAfter() { return (curr = LinkAfter(curr != nullptr ? curr : last, new Element))->elmt; }

    // Deep copies; the current element does not change.
    List& AppendCopy(const Element& e)
    {
        LinkAfter(last, Copy(e));
        return Self();
    }
    List& PrependCopy(const Element& e)
    {
        LinkBefore(first, Copy(e));
        return Self();
    }
    List& InsertBeforeAndCopy(const Element& e)
    {
        LinkBefore(curr != nullptr ? curr : first, Copy(e));
        return Self();
    }
    List& InsertAfterAndCopy(const Element& e)
    {
        LinkAfter(curr != nullptr ? curr : last, Copy(e));
        return Self();
    }

    // Frees the current element. The next one becomes current, or the new
    // last one when the last was removed; none when the list becomes empty.
    void RemoveCurrFromList()
    {
        AsnListElmt* gone = curr;
        if (gone == nullptr)
            return;
        if (gone->prev != nullptr)
            gone->prev->next = gone->next;
        else
            first = gone->next;
        if (gone->next != nullptr)
            gone->next->prev = gone->prev;
        else
            last = gone->prev;
        curr = gone->next != nullptr ? gone->next : gone->prev;
        --count;
        assert((count == 0) == (first == nullptr) && (first == nullptr) == (last == nullptr));
        delete gone->elmt;
        delete gone;
    }

private:
    List& Self() { return static_cast<List&>(*this); }

    static Element* Copy(const Element& e)
    {
        Element* copy = new Element;
        *copy = e;
        return copy;
    }

    // Links `e` after `pos`, or as the only element when the list is empty.
    AsnListElmt* LinkAfter(AsnListElmt* pos, Element* e)
    {
        AsnListElmt* link = new AsnListElmt{nullptr, pos, e};
        if (pos == nullptr) {
            first = last = link;
        } else {
            link->next = pos->next;
            if (pos->next != nullptr)
                pos->next->prev = link;
            else
                last = link;
            pos->next = link;
        }
        ++count;
        return link;
    }

    // Links `e` before `pos`, or as the only element when the list is empty.
    AsnListElmt* LinkBefore(AsnListElmt* pos, Element* e)
    {
        AsnListElmt* link = new AsnListElmt{pos, nullptr, e};
        if (pos == nullptr) {
            first = last = link;
        } else {
            link->prev = pos->prev;
            if (pos->prev != nullptr)
                pos->prev->next = link;
            else
                first = link;
            pos->prev = link;
        }
        ++count;
        return link;
    }

    void RemoveAll()
    {
        for (SetCurrToFirst(); curr != nullptr;)
            RemoveCurrFromList();
    }
};

#endif  // QUV_ASN_LIST_H_
