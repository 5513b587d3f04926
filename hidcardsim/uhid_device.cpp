/*
 * Presents one emulated card to the kernel through a uhid descriptor. Open or Adopt supplies the
 * descriptor, Plug creates the HID device on it, and then SendInput passes reports to the kernel
 * while ReadEvent fetches what the kernel sends back. Everything written goes through WriteEvent,
 * which returns 0 or an errno value. Unplug removes the device but keeps the descriptor, so
 * another Plug can follow; Close does both.
 */
#include "hidcardsim/uhid_device.h"

#include "hidcard/protocol.h"

#include <linux/uhid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace hidcardsim {

namespace {

// The part of a uhid event in front of its payload.
constexpr std::size_t kHeader = sizeof(std::uint32_t);

} // namespace

UhidDevice::~UhidDevice() {
    Close();
}

// Any descriptor held before is closed first, so after a failed open the object holds none.
bool UhidDevice::Open(const char *node, std::string &error) {
    Close();
    int fd;
    do {
        fd = ::open(node, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::string("Cannot open ") + node + " - " + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    return true;
}

// Takes ownership: Close or the destructor will close fd.
void UhidDevice::Adopt(int fd) {
    Close();
    fd_ = fd;
}

bool UhidDevice::Plug(int card, std::string &error) {
    Unplug();
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char *>(ev.u.create2.name), sizeof ev.u.create2.name,
                  "hidcardsim K8055 card %d", card);
    std::snprintf(reinterpret_cast<char *>(ev.u.create2.phys), sizeof ev.u.create2.phys,
                  "hidcardsim/card%d", card);
    ev.u.create2.rd_size = kCardReportDescriptor.size();
    ev.u.create2.bus = hidcard::kCardBus;
    ev.u.create2.vendor = hidcard::kCardVendor;
    ev.u.create2.product = hidcard::CardProduct(static_cast<std::uint32_t>(card));
    ev.u.create2.version = 1;
    std::memcpy(ev.u.create2.rd_data, kCardReportDescriptor.data(), kCardReportDescriptor.size());
    if (int err = WriteEvent(&ev, kHeader + sizeof ev.u.create2)) {
        error =
            "Cannot create card " + std::to_string(card) + " through uhid - " + std::strerror(err);
        return false;
    }
    // Set only once the kernel has taken the create event, so a failed Plug leaves nothing for
    // Unplug to destroy.
    plugged_ = true;
    return true;
}

// Returns 0 or an errno value. An 8-byte report is written as 14 bytes: 4 of type, 2 of size and 8
// of data, so the rest of ev may stay uninitialised.
int UhidDevice::SendInput(const std::uint8_t *report, std::size_t len) {
    if (len == 0 || len > 64)
        return EINVAL;
    // Type, size and the report bytes: nothing more needs to cross.
    uhid_event ev;
    ev.type = UHID_INPUT2;
    ev.u.input2.size = static_cast<std::uint16_t>(len);
    std::memcpy(ev.u.input2.data, report, len);
    return WriteEvent(&ev, kHeader + sizeof ev.u.input2.size + len);
}

int UhidDevice::ReadEvent(UhidEvent &event) {
    uhid_event ev;
    ssize_t n;
    do {
        n = ::read(fd_, &ev, sizeof ev);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    if (n < static_cast<ssize_t>(kHeader))
        return ENODATA;
    // Set before the switch because the report requests return early: they are answered here and
    // reach the caller as kOther with size 0, like unknown types.
    event.kind = UhidEvent::kOther;
    event.size = 0;
    switch (ev.type) {
    case UHID_START:
        event.kind = UhidEvent::kStart;
        break;
    case UHID_STOP:
        event.kind = UhidEvent::kStop;
        break;
    case UHID_OPEN:
        event.kind = UhidEvent::kOpen;
        break;
    case UHID_CLOSE:
        event.kind = UhidEvent::kClose;
        break;
    case UHID_OUTPUT:
        event.kind = UhidEvent::kOutput;
        // A payload larger than the caller's buffer is cut to fit.
        event.size = std::min<std::size_t>(ev.u.output.size, event.data.size());
        std::memcpy(event.data.data(), ev.u.output.data, event.size);
        break;
    case UHID_GET_REPORT: {
        // The card has no feature reports: refuse at once, or the asking
        // program would wait for the kernel's time-out.
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = ev.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        // The refusal carries no data, so the write stops before the data array.
        return WriteEvent(&reply, kHeader + sizeof reply.u.get_report_reply -
                                      sizeof reply.u.get_report_reply.data);
    }
    case UHID_SET_REPORT: {
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = ev.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        return WriteEvent(&reply, kHeader + sizeof reply.u.set_report_reply);
    }
    default:
        break;
    }
    return 0;
}

void UhidDevice::Unplug() {
    if (!plugged_)
        return;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    WriteEvent(&ev, kHeader);
    // Cleared even if the write failed, so the destroy event is tried once per Plug.
    plugged_ = false;
}

void UhidDevice::Close() {
    if (fd_ < 0)
        return;
    // Must come before the close, as the destroy event is written to this descriptor.
    Unplug();
    ::close(fd_); // never retried: the descriptor is gone either way
    fd_ = -1;
}

int UhidDevice::WriteEvent(const void *event, std::size_t size) {
    ssize_t n;
    do {
        n = ::write(fd_, event, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    // A partly written event counts as a failure, reported as EIO since errno is not set then.
    return static_cast<std::size_t>(n) == size ? 0 : EIO;
}

} // namespace hidcardsim
