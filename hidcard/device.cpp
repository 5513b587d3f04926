// Bus selection, and the device layer's calls, each made through the table
// of the bus that the handle belongs to.
#include "bus.h"

#include <unistd.h>

namespace hidcard {

namespace {

// In order of preference: the sim bus replaces the hidraw bus whenever it is
// named, so tests and demos never reach a real card by accident.
const Bus *const kBuses[] = {&kSimBus, &kHidrawBus};

} // namespace

Found DeviceFindPath(std::uint32_t card, DevicePath &out) {
    for (const Bus *bus : kBuses) {
        if (bus->inUse()) {
            out.bus = bus;
            return bus->find(CardProduct(card), out.path);
        }
    }
    return Found::No;
}

int DeviceOpen(const DevicePath &path, bool forWrite, DeviceHandle &out) {
    out.bus = path.bus;
    out.fd = path.bus->open(path.path, forWrite);
    return out.fd < 0 ? -1 : 0;
}

ssize_t DeviceRead(const DeviceHandle &h, const WakeFd &wake, ReadState &state, std::uint8_t *buf,
                   std::size_t size) {
    buf[0] = 0; // report id: the cards use none
    return h.bus->read(h.fd, wake, state, buf, size);
}

void DeviceWakeReader(const DeviceHandle &h, const WakeFd &wake) {
    h.bus->wakeReader(h.fd, wake);
}

ssize_t DeviceWrite(const DeviceHandle &h, const std::uint8_t *buf, std::size_t size) {
    return h.bus->write(h.fd, buf, size);
}

int DeviceCloseHandle(DeviceHandle &h) {
    if (h.fd < 0)
        return 0;
    int fd = h.fd;
    h.fd = -1;
    // close() is never retried: the descriptor is gone even when it fails.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

} // namespace hidcard
