/**
 * @file
 * talo/list.h - intrusive linked lists of libtalo.
 *
 * Two families, with the semantics of the Linux kernel list primitives:
 *
 *  - list_head: a circular doubly linked list with a sentinel head. The same record is the
 *    list's head and the node embedded in each member. An empty list is a head whose next
 *    and prev point to itself; the last node's next is the head and the head's prev is the
 *    last node.
 *  - hlist_head / hlist_node: a hash chain whose head is a single pointer. A node's pprev
 *    holds the address of the pointer that points to it (the head's first or the previous
 *    node's next); a node whose pprev is NULL is in no chain ("unhashed").
 *
 * The functions only rewire node pointers: they never allocate, free or lock. The caller
 * owns the records that embed the nodes and guards every list with its own lock. To iterate,
 * follow next from head->next until it is the head again (or until NULL for a chain); a
 * caller that deletes the entry it stands on reads that entry's next before the delete.
 *
 * The deleting operations write poison values into the removed node (LIST_POISON1 into
 * next, LIST_POISON2 into prev or pprev). They are not valid addresses: a poisoned node is in
 * no list and must be initialised or added again before any other operation uses it.
 *
 * A NULL argument makes an operation do nothing; the predicates document their result for
 * NULL. Any other pointer must refer to a properly initialised node or list.
 */
#ifndef TALO_LIST_H
#define TALO_LIST_H

#include <stdint.h>

#include <talo/export.h>

TALO_BEGIN_DECLS

/** Written into next by list_del and hlist_del. */
#define LIST_POISON1 ((void *)(uintptr_t)0x00100100u)
/** Written into prev by list_del and into pprev by hlist_del. */
#define LIST_POISON2 ((void *)(uintptr_t)0x00200200u)

/** A list's sentinel head, and the node a list member embeds. */
typedef struct list_head {
    struct list_head *next; /**< following node; the head after the last node */
    struct list_head *prev; /**< preceding node; the last node before the head */
} list_head;

/** Head of a hash chain. */
typedef struct hlist_head {
    struct hlist_node *first; /**< first node, or NULL when the chain is empty */
} hlist_head;

/** A node embedded in a hash chain member. */
typedef struct hlist_node {
    struct hlist_node *next;   /**< following node, or NULL at the end of the chain */
    struct hlist_node **pprev; /**< address of the pointer that points here; NULL if unhashed */
} hlist_node;

/* ---- circular doubly linked lists ---------------------------------------------------- */

/**
 * Makes head an empty list: head->next = head->prev = head.
 * Also used to (re)initialise a node that is in no list.
 */
TALO_API void INIT_LIST_HEAD(struct list_head *head);

/** Inserts entry right after head, that is at the front of the list. */
TALO_API void list_add(struct list_head *entry, struct list_head *head);

/** Inserts entry right before head, that is at the back of the list. */
TALO_API void list_add_tail(struct list_head *entry, struct list_head *head);

/**
 * Unlinks entry from its neighbours, which then point to each other, and poisons it:
 * entry->next = LIST_POISON1, entry->prev = LIST_POISON2.
 * An entry that is in no list (its pointers NULL or poisoned) is only poisoned again, so a
 * second delete of the same entry is harmless.
 */
TALO_API void list_del(struct list_head *entry);

/**
 * Unlinks entry from its neighbours, then makes it an empty list. An entry whose pointers
 * are NULL or poisoned is only initialised.
 */
TALO_API void list_del_init(struct list_head *entry);

/**
 * new_entry takes the place of old_entry among old_entry's neighbours (old_entry may also be
 * a list's head, in which case new_entry becomes that head). old_entry's own pointers are
 * left as they were; old_entry must be in a list.
 */
TALO_API void list_replace(struct list_head *old_entry, struct list_head *new_entry);

/** list_replace, then old_entry becomes an empty list. */
TALO_API void list_replace_init(struct list_head *old_entry, struct list_head *new_entry);

/**
 * Unlinks entry without poisoning it and inserts it right after head (at the front). entry
 * may come from the same list or another one; an entry in no list (NULL or poisoned
 * pointers) is simply added.
 */
TALO_API void list_move(struct list_head *entry, struct list_head *head);

/** As list_move, but entry is inserted right before head (at the back). */
TALO_API void list_move_tail(struct list_head *entry, struct list_head *head);

/** Returns 1 if entry->next is head (entry is the last entry of head's list), else 0;
 *  0 if either argument is NULL. */
TALO_API int list_is_last(const struct list_head *entry, const struct list_head *head);

/** Returns 1 if head->next is head (the list is empty), else 0; 1 for NULL. */
TALO_API int list_empty(const struct list_head *head);

/**
 * Returns 1 if head->next and head->prev are both head, else 0; 1 for NULL.
 * Tells an empty list apart from one that another thread is half-way through changing
 * (only as far as a check without a lock can).
 */
TALO_API int list_empty_careful(const struct list_head *head);

/** If the list is not empty, its first entry moves to the back. */
TALO_API void list_rotate_left(struct list_head *head);

/** Returns 1 if the list holds exactly one entry, else 0 (0 for an empty list and NULL). */
TALO_API int list_is_singular(const struct list_head *head);

/**
 * Moves the entries of head's list from the first one up to and including entry into list,
 * in order; list's previous contents are overwritten, not appended to.
 *  - head's list empty: nothing happens.
 *  - head's list has one entry and entry is neither that entry nor head: nothing happens.
 *  - entry is head: list becomes an empty list, head's list is unchanged.
 *  - otherwise list runs from head's former first entry to entry, and head's list continues
 *    with the entry that followed entry (entry being the last entry empties head).
 * entry must be head or an entry of head's list.
 */
TALO_API void list_cut_position(struct list_head *list, struct list_head *head,
                                struct list_head *entry);

/**
 * If list is not empty, inserts all of its entries, in order, between head and head's first
 * entry. The head list itself is left unchanged and no longer describes a valid list;
 * reinitialise it before using it again (or use list_splice_init).
 */
TALO_API void list_splice(const struct list_head *list, struct list_head *head);

/** As list_splice, but the entries go between head's last entry and head. */
TALO_API void list_splice_tail(const struct list_head *list, struct list_head *head);

/** list_splice, then list becomes an empty list; nothing at all happens if list is empty. */
TALO_API void list_splice_init(struct list_head *list, struct list_head *head);

/** list_splice_tail, then list becomes an empty list; nothing happens if list is empty. */
TALO_API void list_splice_tail_init(struct list_head *list, struct list_head *head);

/* ---- hash chains --------------------------------------------------------------------- */

/** Makes node unhashed: node->next = node->pprev = NULL. */
TALO_API void INIT_HLIST_NODE(struct hlist_node *node);

/** Returns 1 if node->pprev is NULL (the node is in no chain), else 0; 1 for NULL. */
TALO_API int hlist_unhashed(const struct hlist_node *node);

/** Returns 1 if head->first is NULL (the chain is empty), else 0; 1 for NULL. */
TALO_API int hlist_empty(const struct hlist_head *head);

/**
 * Unlinks node: stores node->next through node->pprev and, if node->next is not NULL, sets
 * its pprev to node->pprev. Then poisons node: next = LIST_POISON1, pprev = LIST_POISON2.
 * An unhashed node (pprev NULL) or an already poisoned one is only poisoned.
 */
TALO_API void hlist_del(struct hlist_node *node);

/**
 * If node is hashed, unlinks it as hlist_del does and then sets both its pointers to NULL;
 * an unhashed node is left alone. A poisoned node is only reset to NULL pointers.
 */
TALO_API void hlist_del_init(struct hlist_node *node);

/** node becomes the first node of head's chain. */
TALO_API void hlist_add_head(struct hlist_node *node, struct hlist_head *head);

/**
 * Inserts the new node immediately before next, which is already in a chain. Nothing
 * happens if next is unhashed.
 */
TALO_API void hlist_add_before(struct hlist_node *node, struct hlist_node *next);

/**
 * Inserts the new node next immediately after node, which is already in a chain. Note the
 * argument order: here the new node is the second argument.
 */
TALO_API void hlist_add_after(struct hlist_node *node, struct hlist_node *next);

/**
 * Points node->pprev at node->next, so that the node counts as hashed (hlist_unhashed
 * returns 0) while it is in no chain; hlist_del and hlist_del_init on it then only touch
 * the node itself.
 */
TALO_API void hlist_add_fake(struct hlist_node *node);

/**
 * new_head takes old_head's chain (the first node's pprev is redirected to new_head->first)
 * and old_head becomes empty. Whatever new_head held before is dropped from it without
 * being touched.
 */
TALO_API void hlist_move_list(struct hlist_head *old_head, struct hlist_head *new_head);

TALO_END_DECLS

#endif /* TALO_LIST_H */
