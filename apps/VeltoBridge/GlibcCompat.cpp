// Stand-ins for the two glibc functions newer than 2.34 that the C++ run time linked into the
// helper names.
//
// Copies of the helper run inside Flatpak and Snap sandboxes against the runtime's C library,
// which may be older than the build machine's, so the helper carries libstdc++ and libgcc and may
// need no glibc symbol newer than 2.34. Two parts of that run time, built against a newer glibc,
// name newer functions:
//   - libgcc's unwinder finds the unwinding tables of the code it walks with _dl_find_object
//     (glibc 2.35), and has no other way left;
//   - libstdc++'s random_device, linked in through the exception classes whether or not the
//     helper draws random numbers, may call arc4random (glibc 2.36).
// The helper is linked with --wrap for both, so that those calls come here instead: the same
// answers from dl_iterate_phdr and getrandom, which glibc has had since 2.2.5 and 2.25.
//
// Both are safe from any thread.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// Fills `size` bytes at `out` from the kernel's random source; false when it cannot be read.
bool readRandom(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  if (size == 0) return true;
  // A sandbox's system-call filter may refuse getrandom; the device is the older way in.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return size == 0;
}

}  // namespace

// Called for arc4random in a program linked with --wrap=arc4random: 32 random bits. Like glibc's,
// it cannot fail: without any source of randomness the process ends.
extern "C" std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  if (!readRandom(reinterpret_cast<unsigned char*>(&value), sizeof value)) std::abort();
  return value;
}

// _dl_find_object: glibc 2.35 and later declare it (and the unwinder uses it) on every
// architecture; dl_iterate_phdr gives what the unwinder reads of its answer, the object's mapping
// and its PT_GNU_EH_FRAME segment. dlfo_link_map stays null: dl_iterate_phdr does not give it,
// and nothing in the helper reads it.
#ifdef DLFO_EH_SEGMENT_TYPE

#if DLFO_STRUCT_HAS_EH_DBASE
#error "this architecture's dl_find_object has dlfo_eh_dbase, which is not filled in here"
#endif

namespace {

struct Search {
  std::uintptr_t address;
  dl_find_object* result;
};

// dl_iterate_phdr's callback: 1 (stop) once the object holding the address is found and
// described, else 0.
int visitObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  bool holds = false;
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  void* ehFrame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t segmentStart = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t segmentEnd = segmentStart + segment.p_memsz;
      holds = holds || (search.address >= segmentStart && search.address < segmentEnd);
      start = std::min(start, segmentStart);
      end = std::max(end, segmentEnd);
    } else if (segment.p_type == DLFO_EH_SEGMENT_TYPE) {
      ehFrame = reinterpret_cast<void*>(segmentStart);
    }
  }
  if (!holds) return 0;
  *search.result = {};
  search.result->dlfo_map_start = reinterpret_cast<void*>(start);
  search.result->dlfo_map_end = reinterpret_cast<void*>(end);
  search.result->dlfo_eh_frame = ehFrame;
  return 1;
}

}  // namespace

// Called for _dl_find_object in a program linked with --wrap=_dl_find_object. As glibc's: 0 with
// `*result` filled in when a loaded object holds `address`, else -1.
extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result) {
  Search search{reinterpret_cast<std::uintptr_t>(address), result};
  return ::dl_iterate_phdr(visitObject, &search) != 0 ? 0 : -1;
}

#endif
