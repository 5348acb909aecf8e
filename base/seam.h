// The one way tests replace what a component calls outside itself (the clock, the RTC,
// sockets of the netlink protocol, the DNS servers, the model directory, the NPU platform).
//
// A component declares a table of function pointers in its internal namespace and one
// seam over it, set to the real table:
//
//     namespace talo::clock {
//     struct sys_ops { int (*clock_settime)(clockid_t, const timespec *); ... };
//     base::seam<sys_ops> &sys();          // defined next to the real table
//     }
//
// and calls through it: `talo::clock::sys()->clock_settime(...)`. A test swaps in its own
// table for a scope:
//
//     const talo::clock::sys_ops fake = {...};
//     base::scoped_seam swap(talo::clock::sys(), fake);
//
// and the old table is back when `swap` goes. The pointer is atomic, so a swap is never a
// data race; a test swaps only while no other thread is inside the component's calls that
// use the table, or the calls see one table or the other.
#ifndef BASE_SEAM_H
#define BASE_SEAM_H

#include <atomic>

namespace base {

template <typename Ops> class scoped_seam;

template <typename Ops> class seam {
public:
    constexpr explicit seam(const Ops &real) : current_(&real) {}
    seam(const seam &) = delete;
    seam &operator=(const seam &) = delete;

    const Ops &get() const { return *current_.load(std::memory_order_acquire); }
    const Ops &operator*() const { return get(); }
    const Ops *operator->() const { return &get(); }

private:
    friend class scoped_seam<Ops>;
    std::atomic<const Ops *> current_;
};

template <typename Ops> class scoped_seam {
public:
    scoped_seam(seam<Ops> &s, const Ops &replacement)
        : seam_(s), old_(s.current_.exchange(&replacement, std::memory_order_acq_rel))
    {
    }
    ~scoped_seam() { seam_.current_.store(old_, std::memory_order_release); }
    scoped_seam(const scoped_seam &) = delete;
    scoped_seam &operator=(const scoped_seam &) = delete;

private:
    seam<Ops> &seam_;
    const Ops *old_;
};

} // namespace base

#endif // BASE_SEAM_H
