// Internal to TransferCore. A doubly linked list threaded through two link fields of its
// nodes, so that one node can sit in several lists at once (the intake's pending heads in all
// and those of one peer) and leave any of them in constant time, without an allocation.
#pragma once

#include <cstddef>

namespace transfercore {

// Nodes are owned elsewhere; the list only links them, oldest first.
template <typename Node, Node* Node::*Prev, Node* Node::*Next>
struct IntrusiveList {
    Node* first = nullptr;
    Node* last = nullptr;
    std::size_t size = 0;

    void append(Node* c) {
        c->*Prev = last;
        c->*Next = nullptr;
        (last != nullptr ? last->*Next : first) = c;
        last = c;
        ++size;
    }

    // In order of the nodes' `deadline`, looking from the back, where a new one nearly always
    // belongs.
    void insert(Node* c) {
        Node* after = last;
        while (after != nullptr && after->deadline > c->deadline) after = after->*Prev;
        c->*Prev = after;
        c->*Next = after != nullptr ? after->*Next : first;
        (c->*Next != nullptr ? c->*Next->*Prev : last) = c;
        (after != nullptr ? after->*Next : first) = c;
        ++size;
    }

    void unlink(Node* c) {
        (c->*Prev != nullptr ? c->*Prev->*Next : first) = c->*Next;
        (c->*Next != nullptr ? c->*Next->*Prev : last) = c->*Prev;
        c->*Prev = c->*Next = nullptr;
        --size;
    }
};

}  // namespace transfercore
