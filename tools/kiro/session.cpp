// The endpoint session shared by the commands, and the formatting helpers.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

// Holds the receive loop and the text helpers that the commands share. A session owns an endpoint
// and a signalfd; open creates both, run polls both and dispatches frames, and the destructor
// releases them. SIGINT and SIGTERM must already be blocked by block_stop_signals, since otherwise
// they would act on the process instead of waiting for the signalfd. The formatters share
// utf8_length to tell valid sequences from stray bytes. This stream is the one that out() returns,
// and set_out replaces it before a command runs.
std::FILE *out_stream = stdout;

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Length of the UTF-8 sequence at p (at most n bytes), or 0 when it is not one.
std::size_t utf8_length(const unsigned char *p, std::size_t n)
{
    const unsigned char c = p[0];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80)
        return 1;
    // C0 and C1 could only start an overlong form of an ASCII character, and F5 and above would
    // pass U+10FFFF, so none of them is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07;
    else
        return 0;
    if (len > n)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // For E2 82 AC, cp goes from 2 to 2 << 6 | 2 = 0x82, then to 0x82 << 6 | 0x2C = 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return overlong || surrogate || cp > 0x10FFFF ? 0 : len;
}

} // namespace

std::FILE *out()
{
    return out_stream;
}
void set_out(std::FILE *f)
{
    out_stream = f;
}

std::optional<std::uint32_t> parse_number(const char *text, std::uint32_t lo, std::uint32_t hi)
{
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9')
        return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // reject a good number.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

void block_stop_signals()
{
    const sigset_t set = stop_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

std::optional<session> session::open(std::uint32_t id, std::string *why)
{
    const sigset_t set = stop_signals();
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        *why = "cannot watch for signals";
        return std::nullopt;
    }
    kiro_handler *h = kiro_create_handler(id);
    if (h == nullptr) {
        // No session owns the descriptor yet, so it has to be closed by hand.
        close(sfd);
        *why = "cannot create endpoint " + std::to_string(id) + " (is the id taken?)";
        return std::nullopt;
    }
    return session(h, sfd);
}

// Leaves other with -1 as its descriptor, so that its destructor does not close the one now owned
// here. open depends on this when it returns its session inside an optional.
session::session(session &&other) noexcept
    : handler_(std::exchange(other.handler_, nullptr)),
      signal_fd_(std::exchange(other.signal_fd_, -1)), stopped_(other.stopped_)
{
}

session::~session()
{
    // Tells the other endpoints that this one is gone.
    kiro_destroy_handler(handler_);
    if (signal_fd_ >= 0)
        close(signal_fd_);
}

bool session::run(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    using clock = std::chrono::steady_clock;
    while (!stopped_) {
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            // The time left is cut to whole milliseconds, so a remainder below one millisecond
            // already counts as expired.
            if (left.count() <= 0)
                return true;
            timeout = static_cast<int>(left.count());
        }
        pollfd fds[2] = {{kiro_get_sockfd(handler_), POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return true;
        }
        // Checked before the frames, so a stop signal wins over waiting input. The signal is not
        // read, so it stays pending and a later run() would also return false.
        if (fds[1].revents != 0)
            return false;
        // Drains what has arrived before polling again; testing stopped_ between frames lets a
        // callback's stop() take effect right after its own frame.
        if (fds[0].revents != 0)
            while (!stopped_ && kiro_receive(handler_) != KIRO_ERR_NOTHING) {
            }
    }
    return true;
}

std::string local_time(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[32];
    // A time that cannot be converted or formatted is shown as its plain number of seconds.
    if (localtime_r(&t, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::to_string(seconds);
    return buf;
}

std::string printable(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        const std::size_t n = utf8_length(p + i, text.size() - i);
        if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\\') {
            // Doubling the backslash keeps a real newline, shown as \n, apart from a backslash
            // followed by n in the text, shown as \\n.
            s += "\\\\";
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            s += "\\x";
            s += hex[c >> 4];
            s += hex[c & 15];
        } else {
            s.append(text, i, n);
            i += n;
            continue;
        }
        // An escape uses up one byte only, so after a broken sequence decoding starts again at the
        // very next byte.
        ++i;
    }
    return s;
}

std::string json_string(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string s = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        const std::size_t n = utf8_length(p + i, text.size() - i);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c < 0x20) {
            s += "\\u00";
            s += hex[c >> 4];
            s += hex[c & 15];
        } else if (n == 0) {
            s += "\\ufffd";
        } else {
            s.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return s + "\"";
}

std::string describe_payload(const std::uint8_t *data, std::uint32_t len)
{
    const std::string text(reinterpret_cast<const char *>(data), len);
    bool is_text = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up still count as text here; printable escapes those that are not UTF-8.
        // An empty payload is text too and gives a pair of quotes.
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
            is_text = false;
    }
    if (is_text)
        return "\"" + printable(text) + "\"";
    std::string hex;
    char byte[4];
    for (std::uint32_t i = 0; i < len; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
        hex += byte;
    }
    return hex;
}

std::vector<std::uint32_t> neighbours_for(kiro_handler *h, std::uint32_t mid)
{
    std::vector<std::uint32_t> ids;
    g_network_module.send_mutex_lock(h->mutex);
    for (list_head *node = h->neighbors.next; node != &h->neighbors; node = node->next) {
        // The cast needs the list node to be the first member of kiro_neighbor. The head in h is
        // no neighbour and only marks the end of the ring.
        const auto *n = reinterpret_cast<const kiro_neighbor *>(node);
        for (std::uint32_t i = 0; i < n->mid_count; ++i)
            if (n->mids[i] == mid) {
                ids.push_back(n->id);
                // One match is enough, so a neighbour that lists mid twice is still returned once.
                break;
            }
    }
    g_network_module.send_mutex_unlock(h->mutex);
    return ids;
}

} // namespace kiro_tool
