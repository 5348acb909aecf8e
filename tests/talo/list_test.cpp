/*
 * Exercises the circular doubly linked list and the hash chain of talo/list.h, whose nodes sit
 * inside the caller's own structs. A fixture links items numbered 1 to n, a test changes the
 * links, and values() or chain() walks the result, checks the back links on the way and returns
 * the numbers for comparison. Deleted nodes are recognised by the two fixed pointer values that
 * poisoned() looks for. Every test builds its own lists on the stack, so no state passes from one
 * to the next.
 */
#include <talo/list.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// node is not the first member, so its address differs from the item's and item_of() has to
// subtract the offset.
struct item {
    int value;
    list_head node;
};

// Valid only for a node that is embedded in an item. A bare list head has no item around it, so
// walks must stop before they convert the head.
item *item_of(list_head *node)
{
    return reinterpret_cast<item *>(reinterpret_cast<char *>(node) - offsetof(item, node));
}

// Walks head's list forwards, checking that every back link matches, and returns the values.
std::vector<int> values(list_head *head)
{
    std::vector<int> out;
    list_head *prev = head;
    for (list_head *p = head->next; p != head; p = p->next) {
        EXPECT_EQ(p->prev, prev) << "broken back link before value " << item_of(p)->value;
        out.push_back(item_of(p)->value);
        prev = p;
        // Stops a walk that has strayed into a circle without head, which would otherwise never
        // end. Lists checked here can therefore hold at most 64 entries.
        if (out.size() > 64) {
            ADD_FAILURE() << "list does not return to its head";
            break;
        }
    }
    // Closes the circle: head must point back at the last node visited. For an empty list prev is
    // still head, so this checks that head points at itself.
    EXPECT_EQ(head->prev, prev);
    return out;
}

using value_list = std::vector<int>;

// next and prev carry different values, so a delete that swapped them or wrote just one would not
// pass.
bool poisoned(const list_head &node)
{
    return reinterpret_cast<uintptr_t>(node.next) == 0x00100100u &&
           reinterpret_cast<uintptr_t>(node.prev) == 0x00200200u;
}

// A head with items 1..n appended in order (items[0] holds value 1).
struct list_fixture {
    // items gets its full size up front and must not grow afterwards, since the list holds the
    // addresses of its nodes. For the same reason a copied fixture would have nodes that still
    // point into the original.
    explicit list_fixture(int n) : items(static_cast<std::size_t>(n))
    {
        // head has no initialiser of its own, so it must be made a circle before the first
        // list_add_tail() reads its links.
        INIT_LIST_HEAD(&head);
        for (int i = 0; i < n; ++i) {
            items[static_cast<std::size_t>(i)].value = i + 1;
            list_add_tail(&items[static_cast<std::size_t>(i)].node, &head);
        }
    }
    // value runs from 1 to n, one above the index: at(2) is the node of items[1].
    list_head *at(int value) { return &items[static_cast<std::size_t>(value - 1)].node; }

    list_head head;
    std::vector<item> items;
};

TEST(List, InitMakesAnEmptyCircle)
{
    // Starting from null links shows that INIT_LIST_HEAD wrote both of them.
    list_head head{nullptr, nullptr};
    INIT_LIST_HEAD(&head);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(list_empty(&head), 1);
}

TEST(List, AddGoesToTheFrontAndAddTailToTheBack)
{
    list_fixture f(0);
    item a{1, {}}, b{2, {}}, c{3, {}};
    list_add(&a.node, &f.head);
    list_add(&b.node, &f.head);
    EXPECT_EQ(values(&f.head), (value_list{2, 1}));

    list_add_tail(&c.node, &f.head);
    EXPECT_EQ(values(&f.head), (value_list{2, 1, 3}));

    // a and b are linked into g while f's head still points at b and c. f must not be walked from
    // here on, as its path now leads into g's circle.
    list_fixture g(0);
    list_add_tail(&a.node, &g.head);
    list_add_tail(&b.node, &g.head);
    EXPECT_EQ(values(&g.head), (value_list{1, 2}));
}

TEST(List, DelPoisonsTheEntryAndJoinsItsNeighbours)
{
    list_fixture f(3);
    list_del(f.at(2));
    EXPECT_TRUE(poisoned(f.items[1].node));
    EXPECT_EQ(f.at(1)->next, f.at(3));
    EXPECT_EQ(f.at(3)->prev, f.at(1));
    EXPECT_EQ(values(&f.head), (value_list{1, 3}));

    list_del(f.at(1));
    list_del(f.at(3));
    EXPECT_EQ(list_empty(&f.head), 1);
    EXPECT_EQ(list_empty_careful(&f.head), 1);
}

TEST(List, DeletingANodeInNoListOnlyRewritesTheNode)
{
    list_fixture f(2);
    list_del(f.at(1));
    list_del(f.at(1)); // a second delete must not write through the poison values
    EXPECT_TRUE(poisoned(f.items[0].node));
    EXPECT_EQ(values(&f.head), (value_list{2}));

    // Null links are a second form of a node in no list. The delete must not follow them, yet it
    // still leaves the poison values behind.
    list_head zeroed{nullptr, nullptr};
    list_del(&zeroed);
    EXPECT_TRUE(poisoned(zeroed));

    // Item 1 is poisoned at this point. list_del_init() must skip the unlinking and just link the
    // node to itself.
    list_del_init(f.at(1));
    EXPECT_EQ(list_empty(f.at(1)), 1);
    EXPECT_EQ(values(&f.head), (value_list{2}));
}

TEST(List, DelInitLeavesAnEmptyNode)
{
    list_fixture f(3);
    list_del_init(f.at(2));
    // The predicate works on any node, not just on heads: a node linked to itself reads as an
    // empty list.
    EXPECT_EQ(list_empty_careful(f.at(2)), 1);
    EXPECT_EQ(values(&f.head), (value_list{1, 3}));
    list_del_init(f.at(2)); // unlinking a self-linked node changes nothing
    EXPECT_EQ(values(&f.head), (value_list{1, 3}));
}

TEST(List, ReplaceTakesThePlaceAndLeavesTheOldPointers)
{
    list_fixture f(3);
    item n{9, {}};
    list_replace(f.at(2), &n.node);
    EXPECT_EQ(values(&f.head), (value_list{1, 9, 3}));
    // The old node keeps its pointers although 1 and 3 now point at n. It is no longer in the
    // list, but following it still leads there.
    EXPECT_EQ(f.at(2)->next, f.at(3));
    EXPECT_EQ(f.at(2)->prev, f.at(1));

    item m{8, {}};
    list_replace_init(&n.node, &m.node);
    EXPECT_EQ(values(&f.head), (value_list{1, 8, 3}));
    EXPECT_EQ(list_empty_careful(&n.node), 1);

    // Replacing a head moves the whole list to the new head.
    list_head other;
    // other is not initialised before the call, so the replacement has to set both of its links.
    // The old head then becomes an empty circle instead of pointing at entries it has lost.
    list_replace_init(&f.head, &other);
    EXPECT_EQ(values(&other), (value_list{1, 8, 3}));
    EXPECT_EQ(list_empty(&f.head), 1);
}

TEST(List, MoveAndMoveTailRelinkWithoutPoison)
{
    list_fixture f(4);
    list_move(f.at(3), &f.head);
    EXPECT_EQ(values(&f.head), (value_list{3, 1, 2, 4}));
    list_move_tail(f.at(3), &f.head);
    EXPECT_EQ(values(&f.head), (value_list{1, 2, 4, 3}));

    list_fixture g(0);
    // A move names just the target head, and the entry is taken out of whatever list it is in.
    // Item 2 goes to the front of g and item 1 behind it, which leaves 4, 3 in f.
    list_move(f.at(2), &g.head);
    list_move_tail(f.at(1), &g.head);
    EXPECT_EQ(values(&f.head), (value_list{4, 3}));
    EXPECT_EQ(values(&g.head), (value_list{2, 1}));

    // A deleted entry may be moved in again.
    list_del(f.at(4));
    // Item 4 holds poison values here, so the move must link it in without first unlinking through
    // them.
    list_move(f.at(4), &g.head);
    EXPECT_EQ(values(&g.head), (value_list{4, 2, 1}));
    EXPECT_EQ(values(&f.head), (value_list{3}));
}

TEST(List, PredicatesOnZeroOneAndTwoEntries)
{
    // Expected results for a list of n entries: singular is 1 for exactly one entry and 0 for an
    // empty list.
    struct test_case {
        int n;
        int empty, singular;
    };
    for (const test_case c : {test_case{0, 1, 0}, test_case{1, 0, 1}, test_case{2, 0, 0}}) {
        SCOPED_TRACE(c.n);
        list_fixture f(c.n);
        EXPECT_EQ(list_empty(&f.head), c.empty);
        EXPECT_EQ(list_empty_careful(&f.head), c.empty);
        EXPECT_EQ(list_is_singular(&f.head), c.singular);
        if (c.n > 0) {
            EXPECT_EQ(list_is_last(f.at(c.n), &f.head), 1);
            // The first entry is also the last one only in a list of one.
            EXPECT_EQ(list_is_last(f.at(1), &f.head), c.n == 1 ? 1 : 0);
        }
    }

    // A head caught half-way through a change: next already back at the head, prev not.
    list_fixture f(1);
    // prev still points at item 1. list_empty() reads next alone and says 1, while
    // list_empty_careful() also looks at prev and says 0.
    f.head.next = &f.head;
    EXPECT_EQ(list_empty(&f.head), 1);
    EXPECT_EQ(list_empty_careful(&f.head), 0);
}

TEST(List, RotateLeftMovesTheFirstEntryToTheBack)
{
    // With no entry or one there is nothing to reorder. values() also confirms that the circle is
    // still intact after the call.
    for (int n : {0, 1}) {
        list_fixture f(n);
        list_rotate_left(&f.head);
        EXPECT_EQ(values(&f.head).size(), static_cast<std::size_t>(n));
    }
    list_fixture f(3);
    list_rotate_left(&f.head);
    EXPECT_EQ(values(&f.head), (value_list{2, 3, 1}));
    list_rotate_left(&f.head);
    EXPECT_EQ(values(&f.head), (value_list{3, 1, 2}));
}

TEST(List, CutPosition)
{
    // Item values start at 1, so 0 and -1 are free to mark the two cut points that are not entries
    // of the list.
    constexpr int cut_at_head = 0;    // cut at the head itself
    constexpr int cut_elsewhere = -1; // an entry of another list
    // moved is what list must hold after the cut, kept what stays with the head. With
    // list_untouched set, the call must leave list alone and moved is not compared.
    struct test_case {
        const char *name;
        int n;
        int cut_at;
        value_list moved, kept;
        bool list_untouched;
    };
    // The cut takes everything from the front up to and including the entry: cutting 1, 2, 3, 4 at
    // 2 moves 1, 2. A cut at the head of a filled list moves nothing but still empties list,
    // unlike the two untouched cases.
    const test_case cases[] = {
        {"empty head list", 0, cut_elsewhere, {}, {}, true},
        {"single entry, foreign cut point", 1, cut_elsewhere, {}, {1}, true},
        {"single entry, cut at it", 1, 1, {1}, {}, false},
        {"cut at the head", 3, cut_at_head, {}, {1, 2, 3}, false},
        {"cut in the middle", 4, 2, {1, 2}, {3, 4}, false},
        {"cut at the first", 3, 1, {1}, {2, 3}, false},
        {"cut at the last moves everything", 3, 3, {1, 2, 3}, {}, false},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        list_fixture f(c.n);
        item foreign{99, {}};
        INIT_LIST_HEAD(&foreign.node);

        // list holds an entry already: it is overwritten, not appended to.
        item stale{50, {}};
        list_head list;
        INIT_LIST_HEAD(&list);
        list_add(&stale.node, &list);
        // Copies just the two pointers for the later comparison. The copy is not a usable head,
        // since stale links back to list and not to it.
        const list_head before = list;

        list_head *entry = c.cut_at == cut_at_head     ? &f.head
                           : c.cut_at == cut_elsewhere ? &foreign.node
                                                       : f.at(c.cut_at);
        list_cut_position(&list, &f.head, entry);

        EXPECT_EQ(values(&f.head), c.kept);
        if (c.list_untouched) {
            EXPECT_EQ(list.next, before.next);
            EXPECT_EQ(list.prev, before.prev);
        } else {
            EXPECT_EQ(values(&list), c.moved);
        }
    }
}

TEST(List, SpliceFamily)
{
    // joined is the order after 7, 8 are spliced into 1, 2: in front for the plain forms, behind
    // for the tail forms. reinits tells whether the spliced head must be an empty circle
    // afterwards.
    struct test_case {
        const char *name;
        void (*splice)(list_head *, list_head *);
        value_list joined;
        bool reinits;
    };
    const test_case cases[] = {
        {"splice", [](list_head *l, list_head *h) { list_splice(l, h); }, {7, 8, 1, 2}, false},
        {"splice_tail",
         [](list_head *l, list_head *h) { list_splice_tail(l, h); },
         {1, 2, 7, 8},
         false},
        {"splice_init", list_splice_init, {7, 8, 1, 2}, true},
        {"splice_tail_init", list_splice_tail_init, {1, 2, 7, 8}, true},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        list_fixture f(2);
        item a{7, {}}, b{8, {}};
        list_head list;
        INIT_LIST_HEAD(&list);
        list_add_tail(&a.node, &list);
        list_add_tail(&b.node, &list);

        c.splice(&list, &f.head);
        EXPECT_EQ(values(&f.head), c.joined);
        if (c.reinits) {
            EXPECT_EQ(list_empty_careful(&list), 1);
        } else {
            // The spliced head is left as it was, pointing into head's list.
            EXPECT_EQ(list.next, &a.node);
            EXPECT_EQ(list.prev, &b.node);
        }

        // An empty list changes nothing and is not touched, not even reinitialised.
        list_head empty;
        INIT_LIST_HEAD(&empty);
        // An empty circle has its own head as next. Splicing it without a check would link that
        // head into f as if it were an entry.
        c.splice(&empty, &f.head);
        EXPECT_EQ(values(&f.head), c.joined);

        list_head stale;
        stale.next = &stale;
        stale.prev = &f.head; // next alone says empty
        c.splice(&stale, &f.head);
        // An unchanged prev proves that the init forms, too, return before resetting an empty
        // list.
        EXPECT_EQ(stale.prev, &f.head);
        EXPECT_EQ(values(&f.head), c.joined);
    }
}

// Where a call also gets a valid node or head, that one must stay as it was. list_move_tail()
// without a target, for example, must not unlink item 1 first, or the walk would return just 2.
TEST(List, NullArgumentsDoNothing)
{
    list_fixture f(2);
    INIT_LIST_HEAD(nullptr);
    list_add(nullptr, &f.head);
    list_add_tail(f.at(1), nullptr);
    list_del(nullptr);
    list_del_init(nullptr);
    list_replace(nullptr, f.at(1));
    list_replace_init(f.at(1), nullptr);
    list_move(nullptr, &f.head);
    list_move_tail(f.at(1), nullptr);
    list_rotate_left(nullptr);
    list_cut_position(nullptr, &f.head, f.at(1));
    list_splice(nullptr, &f.head);
    list_splice_tail(&f.head, nullptr);
    list_splice_init(nullptr, &f.head);
    list_splice_tail_init(&f.head, nullptr);
    EXPECT_EQ(values(&f.head), (value_list{1, 2}));

    EXPECT_EQ(list_empty(nullptr), 1);
    EXPECT_EQ(list_empty_careful(nullptr), 1);
    EXPECT_EQ(list_is_singular(nullptr), 0);
    EXPECT_EQ(list_is_last(nullptr, &f.head), 0);
    // Item 2 really is the last entry, but without a head to compare with the answer is 0.
    EXPECT_EQ(list_is_last(f.at(2), nullptr), 0);
}

// ---- hash chains -------------------------------------------------------------------------

struct hitem {
    int value;
    hlist_node node;
};

hitem *hitem_of(hlist_node *node)
{
    return reinterpret_cast<hitem *>(reinterpret_cast<char *>(node) - offsetof(hitem, node));
}

// Walks the chain, checking that every pprev points at the pointer that led to the node.
std::vector<int> chain(hlist_head *head)
{
    std::vector<int> out;
    // link is the address of the pointer just followed: head->first at the start, then the next
    // field of the node before. A correct pprev equals it, so the first node needs no special
    // case.
    hlist_node **link = &head->first;
    for (hlist_node *p = head->first; p != nullptr; p = p->next) {
        EXPECT_EQ(p->pprev, link) << "broken pprev at value " << hitem_of(p)->value;
        out.push_back(hitem_of(p)->value);
        link = &p->next;
        if (out.size() > 64) {
            ADD_FAILURE() << "chain does not end";
            break;
        }
    }
    return out;
}

// A chain holding 1..n in order.
struct chain_fixture {
    // hlist_add_head() puts each node in front, so adding n down to 1 makes the chain read 1 to n.
    // The first node's pprev points into this object's head, so a fixture must stay where it was
    // built.
    explicit chain_fixture(int n) : items(static_cast<std::size_t>(n))
    {
        for (int i = n; i >= 1; --i) {
            hitem &it = items[static_cast<std::size_t>(i - 1)];
            it.value = i;
            INIT_HLIST_NODE(&it.node);
            hlist_add_head(&it.node, &head);
        }
    }
    hlist_node *at(int value) { return &items[static_cast<std::size_t>(value - 1)].node; }

    hlist_head head{nullptr};
    std::vector<hitem> items;
};

bool poisoned(const hlist_node &node)
{
    return reinterpret_cast<uintptr_t>(node.next) == 0x00100100u &&
           reinterpret_cast<uintptr_t>(node.pprev) == 0x00200200u;
}

TEST(HList, InitAddHeadAndPredicates)
{
    chain_fixture c(0);
    EXPECT_EQ(hlist_empty(&c.head), 1);

    hitem a{1, {}}, b{2, {}};
    INIT_HLIST_NODE(&a.node);
    EXPECT_EQ(a.node.next, nullptr);
    EXPECT_EQ(hlist_unhashed(&a.node), 1);

    hlist_add_head(&a.node, &c.head);
    hlist_add_head(&b.node, &c.head);
    EXPECT_EQ(chain(&c.head), (value_list{2, 1}));
    EXPECT_EQ(hlist_empty(&c.head), 0);
    EXPECT_EQ(hlist_unhashed(&a.node), 0);

    EXPECT_EQ(hlist_empty(nullptr), 1);
    EXPECT_EQ(hlist_unhashed(nullptr), 1);
}

TEST(HList, DelUnlinksAndPoisons)
{
    struct test_case {
        int n, del;
        value_list left;
    };
    // The cases cover the sole node, the first, a middle one and the last, which has no next node
    // whose pprev needs correcting.
    for (const test_case &t : {test_case{1, 1, {}}, test_case{3, 1, {2, 3}},
                               test_case{3, 2, {1, 3}}, test_case{3, 3, {1, 2}}}) {
        SCOPED_TRACE(testing::Message() << t.n << " nodes, delete " << t.del);
        chain_fixture c(t.n);
        hlist_del(c.at(t.del));
        EXPECT_TRUE(poisoned(*c.at(t.del)));
        EXPECT_EQ(chain(&c.head), t.left);
        if (t.n == 1) {
            EXPECT_EQ(c.head.first, nullptr);
        }
    }
}

TEST(HList, DelOfANodeInNoChainOnlyRewritesTheNode)
{
    chain_fixture c(2);
    hlist_del(c.at(1));
    hlist_del(c.at(1));
    EXPECT_TRUE(poisoned(*c.at(1)));

    hitem lone{5, {}};
    INIT_HLIST_NODE(&lone.node);
    hlist_del(&lone.node); // pprev is NULL: nothing to store through
    EXPECT_TRUE(poisoned(lone.node));
    EXPECT_EQ(chain(&c.head), (value_list{2}));
}

TEST(HList, DelInit)
{
    chain_fixture c(3);
    hlist_del_init(c.at(2));
    EXPECT_EQ(c.at(2)->next, nullptr);
    EXPECT_EQ(c.at(2)->pprev, nullptr);
    EXPECT_EQ(chain(&c.head), (value_list{1, 3}));

    // Unhashed: left alone, even a stray next.
    hitem lone{5, {}};
    hlist_node marker{};
    lone.node.next = &marker;
    // A null pprev alone marks a node as unhashed, whatever next holds. The call must return
    // before it clears next.
    lone.node.pprev = nullptr;
    hlist_del_init(&lone.node);
    EXPECT_EQ(lone.node.next, &marker);
    EXPECT_EQ(chain(&c.head), (value_list{1, 3}));

    hlist_del(c.at(1));
    hlist_del_init(c.at(1)); // poisoned: reset without touching the chain
    EXPECT_EQ(hlist_unhashed(c.at(1)), 1);
    EXPECT_EQ(chain(&c.head), (value_list{3}));
}

TEST(HList, AddBeforeAndAfter)
{
    chain_fixture c(2);
    hitem n1{10, {}}, n2{20, {}}, n3{30, {}}, n4{40, {}};

    // Inserting before the first node has to change head.first, which is reached through that
    // node's pprev, as no head is passed.
    hlist_add_before(&n1.node, c.at(1)); // becomes the first
    EXPECT_EQ(chain(&c.head), (value_list{10, 1, 2}));
    hlist_add_before(&n2.node, c.at(2));
    EXPECT_EQ(chain(&c.head), (value_list{10, 1, 20, 2}));

    hlist_add_after(c.at(2), &n3.node); // after the last
    EXPECT_EQ(chain(&c.head), (value_list{10, 1, 20, 2, 30}));
    hlist_add_after(c.at(1), &n4.node); // in the middle: new node is the second argument
    EXPECT_EQ(chain(&c.head), (value_list{10, 1, 40, 20, 2, 30}));

    hitem lone{5, {}}, fresh{6, {}};
    INIT_HLIST_NODE(&lone.node);
    hlist_add_before(&fresh.node, &lone.node); // lone is in no chain: nothing to link into
    EXPECT_EQ(lone.node.pprev, nullptr);
}

TEST(HList, AddFakeCountsAsHashed)
{
    hitem n{1, {}};
    INIT_HLIST_NODE(&n.node);
    // pprev now points at the node's own next. An unlink that stores through pprev then writes
    // into the node itself, so hlist_del_init() works without any chain.
    hlist_add_fake(&n.node);
    EXPECT_EQ(hlist_unhashed(&n.node), 0);
    EXPECT_EQ(n.node.pprev, &n.node.next);

    hlist_del_init(&n.node);
    EXPECT_EQ(hlist_unhashed(&n.node), 1);
    EXPECT_EQ(n.node.next, nullptr);
}

TEST(HList, MoveList)
{
    chain_fixture from(3);
    hitem dropped{9, {}};
    hlist_head to{nullptr};
    hlist_add_head(&dropped.node, &to);

    hlist_move_list(&from.head, &to);
    // chain() also checks that the first node's pprev was redirected from the old head to the new
    // one.
    EXPECT_EQ(chain(&to), (value_list{1, 2, 3}));
    EXPECT_EQ(from.head.first, nullptr);
    // dropped still points at to.first, which now leads to item 1. Unlinking it through that
    // pointer would overwrite the head of the moved chain.
    EXPECT_EQ(dropped.node.pprev, &to.first); // dropped without being touched

    hlist_head empty{nullptr};
    // Moving an empty chain still overwrites the target, so items 1 to 3 are dropped from it.
    hlist_move_list(&empty, &to);
    EXPECT_EQ(to.first, nullptr);
}

TEST(HList, NullArgumentsDoNothing)
{
    chain_fixture c(2);
    INIT_HLIST_NODE(nullptr);
    hlist_del(nullptr);
    hlist_del_init(nullptr);
    hlist_add_head(nullptr, &c.head);
    hlist_add_head(c.at(1), nullptr);
    hlist_add_before(nullptr, c.at(1));
    hlist_add_after(c.at(1), nullptr);
    hlist_add_fake(nullptr);
    // With either head missing, c must keep its chain: it is neither emptied as a target nor given
    // up as a source.
    hlist_move_list(nullptr, &c.head);
    hlist_move_list(&c.head, nullptr);
    EXPECT_EQ(chain(&c.head), (value_list{1, 2}));
}

} // namespace
