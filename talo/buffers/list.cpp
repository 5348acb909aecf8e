// Intrusive lists: circular doubly linked lists with a sentinel head, and hash chains.
//
// These are exported as ordinary functions rather than header inlines because libkiro links
// against them, so every operation here keeps the exact kernel-list pointer semantics that
// callers iterate over by hand.

#include <talo/list.h>

namespace {

// Functions rather than namespace-scope constants: a pointer made from an integer is not a
// constant expression, and the list calls must not depend on dynamic initialisation order.
list_head *poison_next()
{
    return static_cast<list_head *>(LIST_POISON1);
}
list_head *poison_prev()
{
    return static_cast<list_head *>(LIST_POISON2);
}
hlist_node *poison_hnext()
{
    return static_cast<hlist_node *>(LIST_POISON1);
}
hlist_node **poison_hpprev()
{
    return static_cast<hlist_node **>(LIST_POISON2);
}

// A node whose links are NULL (zeroed record) or poisoned (already deleted) has no
// neighbours to rewire; unlinking through those pointers would write to a bogus address.
bool detached(const list_head *entry)
{
    // One bad link is enough, because unlinking writes through both. A node that points at itself
    // is not detached, since its links are valid addresses.
    return entry->next == nullptr || entry->prev == nullptr || entry->next == poison_next() ||
           entry->prev == poison_prev();
}

// On an empty list prev and next are both the head, so the head's two links end up at entry. The
// old links of entry are overwritten unread, so an entry still on a list has to be removed first.
void link_between(list_head *entry, list_head *prev, list_head *next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

// Leaves entry's own links stale, so each caller then poisons, resets or relinks them. On a
// self-linked node both writes land in the node itself and change nothing.
void unlink(list_head *entry)
{
    if (detached(entry))
        return;
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
}

// Needs a non-empty list: on an empty one, first and last would be the list head itself, which
// would then be wired into the target as if it were an element.
void splice_between(const list_head *list, list_head *prev, list_head *next)
{
    list_head *first = list->next;
    list_head *last = list->prev;

    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

bool hashed_in_chain(const hlist_node *node)
{
    return node->pprev != nullptr && node->pprev != poison_hpprev();
}

// pprev holds the address of whichever pointer leads to this node, the head's first or the
// previous node's next, so one store bypasses the node without knowing the head.
void hlist_unlink(hlist_node *node)
{
    hlist_node *next = node->next;
    hlist_node **pprev = node->pprev;

    *pprev = next;
    if (next != nullptr)
        next->pprev = pprev;
}

} // namespace

extern "C" {

void INIT_LIST_HEAD(list_head *head)
{
    if (head == nullptr)
        return;
    head->next = head;
    head->prev = head;
}

void list_add(list_head *entry, list_head *head)
{
    if (entry == nullptr || head == nullptr)
        return;
    link_between(entry, head, head->next);
}

void list_add_tail(list_head *entry, list_head *head)
{
    if (entry == nullptr || head == nullptr)
        return;
    link_between(entry, head->prev, head);
}

void list_del(list_head *entry)
{
    if (entry == nullptr)
        return;
    unlink(entry);
    // The poison makes a second list_del skip the unlinking, and keeps a deleted node distinct
    // from a self-linked one left by list_del_init.
    entry->next = poison_next();
    entry->prev = poison_prev();
}

void list_del_init(list_head *entry)
{
    if (entry == nullptr)
        return;
    unlink(entry);
    INIT_LIST_HEAD(entry);
}

void list_replace(list_head *old_entry, list_head *new_entry)
{
    if (old_entry == nullptr || new_entry == nullptr)
        return;
    // The order also covers an empty old head. Its next is itself, so the second line sets
    // old_entry->prev to new_entry, and the last two then leave new_entry pointing at itself, an
    // empty list.
    new_entry->next = old_entry->next;
    new_entry->next->prev = new_entry;
    new_entry->prev = old_entry->prev;
    new_entry->prev->next = new_entry;
}

void list_replace_init(list_head *old_entry, list_head *new_entry)
{
    if (old_entry == nullptr || new_entry == nullptr)
        return;
    list_replace(old_entry, new_entry);
    INIT_LIST_HEAD(old_entry);
}

void list_move(list_head *entry, list_head *head)
{
    if (entry == nullptr || head == nullptr)
        return;
    // Unlinking comes before head->next is read, or an entry that is already first would be linked
    // next to itself.
    unlink(entry);
    list_add(entry, head);
}

void list_move_tail(list_head *entry, list_head *head)
{
    if (entry == nullptr || head == nullptr)
        return;
    unlink(entry);
    list_add_tail(entry, head);
}

int list_is_last(const list_head *entry, const list_head *head)
{
    if (entry == nullptr || head == nullptr)
        return 0;
    return entry->next == head ? 1 : 0;
}

int list_empty(const list_head *head)
{
    if (head == nullptr)
        return 1;
    // A zeroed head does not count as empty, as its next is null rather than the head;
    // INIT_LIST_HEAD has to run first.
    return head->next == head ? 1 : 0;
}

int list_empty_careful(const list_head *head)
{
    if (head == nullptr)
        return 1;
    const list_head *next = head->next;
    // Takes no lock. While INIT_LIST_HEAD has set next but not yet prev, the head still reads as
    // not empty.
    return (next == head && next == head->prev) ? 1 : 0;
}

void list_rotate_left(list_head *head)
{
    if (list_empty(head))
        return;
    // A, B, C becomes B, C, A.
    list_move_tail(head->next, head);
}

int list_is_singular(const list_head *head)
{
    if (head == nullptr)
        return 0;
    return (head->next != head && head->next == head->prev) ? 1 : 0;
}

void list_cut_position(list_head *list, list_head *head, list_head *entry)
{
    if (list == nullptr || head == nullptr || entry == nullptr)
        return;
    if (list_empty(head))
        return;
    // With a single element, entry can only be that element or the head; anything else is not on
    // this list.
    if (list_is_singular(head) && head->next != entry && head != entry)
        return;
    if (entry == head) {
        INIT_LIST_HEAD(list);
        return;
    }

    // Moves everything up to and including entry: cutting A, B, C at B leaves A, B in list and C
    // in head. If entry is last, new_first is head itself and head ends up empty. Whatever list
    // held before is overwritten.
    list_head *new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}

void list_splice(const list_head *list, list_head *head)
{
    if (list == nullptr || head == nullptr || list_empty(list))
        return;
    // The links of list still point at the moved elements, so it must be initialised again before
    // reuse; list_splice_init does that.
    splice_between(list, head, head->next);
}

void list_splice_tail(const list_head *list, list_head *head)
{
    if (list == nullptr || head == nullptr || list_empty(list))
        return;
    splice_between(list, head->prev, head);
}

void list_splice_init(list_head *list, list_head *head)
{
    if (list == nullptr || head == nullptr || list_empty(list))
        return;
    splice_between(list, head, head->next);
    INIT_LIST_HEAD(list);
}

void list_splice_tail_init(list_head *list, list_head *head)
{
    if (list == nullptr || head == nullptr || list_empty(list))
        return;
    splice_between(list, head->prev, head);
    INIT_LIST_HEAD(list);
}

void INIT_HLIST_NODE(hlist_node *node)
{
    if (node == nullptr)
        return;
    node->next = nullptr;
    node->pprev = nullptr;
}

int hlist_unhashed(const hlist_node *node)
{
    if (node == nullptr)
        return 1;
    // A node removed with hlist_del has a poisoned pprev, not a null one, so it does not count as
    // unhashed here; hlist_del_init gives the null.
    return node->pprev == nullptr ? 1 : 0;
}

int hlist_empty(const hlist_head *head)
{
    if (head == nullptr)
        return 1;
    return head->first == nullptr ? 1 : 0;
}

void hlist_del(hlist_node *node)
{
    if (node == nullptr)
        return;
    // Storing through a NULL or poisoned pprev would crash; such a node is in no chain.
    if (hashed_in_chain(node))
        hlist_unlink(node);
    node->next = poison_hnext();
    node->pprev = poison_hpprev();
}

void hlist_del_init(hlist_node *node)
{
    if (node == nullptr || node->pprev == nullptr)
        return;
    if (hashed_in_chain(node))
        hlist_unlink(node);
    INIT_HLIST_NODE(node);
}

void hlist_add_head(hlist_node *node, hlist_head *head)
{
    if (node == nullptr || head == nullptr)
        return;
    hlist_node *first = head->first;
    node->next = first;
    if (first != nullptr)
        first->pprev = &node->next;
    head->first = node;
    node->pprev = &head->first;
}

void hlist_add_before(hlist_node *node, hlist_node *next)
{
    if (node == nullptr || next == nullptr || !hashed_in_chain(next))
        return;
    // pprev is copied before it is redirected, so the final store reaches the pointer that led to
    // next, even when that is the head's first.
    node->pprev = next->pprev;
    node->next = next;
    next->pprev = &node->next;
    *node->pprev = node;
}

// Here next is the new node and node the one already in the chain, the reverse of
// hlist_add_before.
void hlist_add_after(hlist_node *node, hlist_node *next)
{
    if (node == nullptr || next == nullptr)
        return;
    next->next = node->next;
    node->next = next;
    next->pprev = &node->next;
    if (next->next != nullptr)
        next->next->pprev = &next->next;
}

void hlist_add_fake(hlist_node *node)
{
    if (node == nullptr)
        return;
    // Pointing pprev at the node's own next makes it look hashed without a chain, so with a null
    // next a later hlist_del writes only to the node itself.
    node->pprev = &node->next;
}

void hlist_move_list(hlist_head *old_head, hlist_head *new_head)
{
    if (old_head == nullptr || new_head == nullptr)
        return;
    // The first node's pprev still holds the address of old_head's first and must follow the move,
    // or deleting that node would write into the old head. Any chain new_head had is dropped from
    // it.
    new_head->first = old_head->first;
    if (new_head->first != nullptr)
        new_head->first->pprev = &new_head->first;
    old_head->first = nullptr;
}

} // extern "C"
