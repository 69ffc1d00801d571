// pellorin-thumbnailer: makes one small picture of one image for the server, in a process of its
// own so that a decoder's crash, a decompression bomb or a hostile file costs that one picture
// and never the server. The server hands over only an open descriptor (fd 3) and reads the
// answer from standard output; this process limits its own memory and CPU time, refuses
// oversized images from their header, and (where the system allows) gives up the network and
// the file system before it reads a byte of input.
//
//   pellorin-thumbnailer make SIZE MTIME FILESIZE    fd 3: the original
//   pellorin-thumbnailer check SIZE MTIME FILESIZE   fd 3: a cached thumbnail to verify
//   pellorin-thumbnailer probe                        exits 0 when the confinement holds
// with the file's URI in PELLORIN_THUMB_URI.
//
// The answer is a sequence of parts, each a 4-byte tag, an 8-byte little-endian length and the
// bytes: "PNG " the entry for the thumbnail store (make only), then the form to send, tagged
// "JPEG", "WEBP" or "PNG ". Exit status 0 means the answer is whole; anything else means no
// picture (2: not an image we read, 3: too large, 4: a stale or invalid cache entry).
#include "config.h"

#include <gmodule.h>
#include <vips/vips.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#if PELLORIN_HAVE_SECCOMP
#include <seccomp.h>
#include <sys/prctl.h>
#endif
#if PELLORIN_HAVE_SANDBOX_INIT
#include <sandbox.h>
#endif

namespace {

constexpr int inputFd = 3;
constexpr int exitNotImage = 2;
constexpr int exitTooLarge = 3;
constexpr int exitInvalidEntry = 4;
constexpr int exitFailed = 5;

// Above this the header alone refuses the image: a few kilobytes of PNG can declare
// 30,000 × 30,000 pixels, which no phone needs a thumbnail of.
constexpr std::uint64_t maxPixels = 100'000'000;
// Enough for a whole 100-megapixel 8-bit RGBA image should a loader need it all (interlaced
// PNG does), with room for libvips' buffers; writable memory only (RLIMIT_DATA), so thread
// stacks count but address space merely reserved by malloc's arenas does not.
constexpr rlim_t memoryLimit = rlim_t{768} << 20;
constexpr rlim_t cpuSeconds = 10;

// Only these decoders, found by content: libvips' other loaders (PDF, SVG, ImageMagick, ...)
// are large attack surfaces for pictures the page never shows.
constexpr std::string_view allowedLoaders[] = {
    "VipsForeignLoadJpegSource",  "VipsForeignLoadPngSource",  "VipsForeignLoadWebpSource",
    "VipsForeignLoadNsgifSource", "VipsForeignLoadTiffSource", "VipsForeignLoadHeifSource",
};

// Whether the input is an ISO media file of the HEIF family (HEIC, AVIF), by its "ftyp" box.
bool looksLikeHeif(int fd) {
    unsigned char head[12];
    if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head)) return false;
    if (std::memcmp(head + 4, "ftyp", 4) != 0) return false;
    const std::string_view brand(reinterpret_cast<const char*>(head + 8), 4);
    for (const std::string_view known :
         {"heic", "heix", "hevc", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "avif", "avis"}) {
        if (brand == known) return true;
    }
    return false;
}

// libvips loads all its modules at start-up (ImageMagick, Poppler, OpenSlide, ...), which takes
// longer than decoding a photo's thumbnail and brings decoders this helper never uses. They are
// kept from loading, and the one for HEIF is loaded when the input is HEIF.
void loadModuleFor(int fd) {
#ifdef PELLORIN_VIPS_MODULES
    if (!looksLikeHeif(fd)) return;
    // Stays loaded for the process's life; its initialiser registers the loader.
    g_module_open(PELLORIN_VIPS_MODULES "/vips-heif.so", G_MODULE_BIND_LAZY);
#else
    (void)fd;
#endif
}

void limit(int resource, rlim_t value) {
    const rlimit lim{value, value};
    ::setrlimit(resource, &lim);
}

// No sockets, no new programs, no file opened or changed by name: what this process may touch
// is what it was given. Denied calls fail with an error rather than killing the process, so a
// library that probes for something optional goes on without it.
bool confine() {
#if PELLORIN_HAVE_SECCOMP
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) return false;
    const int denied[] = {
        SCMP_SYS(socket),
        SCMP_SYS(socketpair),
        SCMP_SYS(connect),
        SCMP_SYS(bind),
        SCMP_SYS(listen),
        SCMP_SYS(accept),
        SCMP_SYS(accept4),
        SCMP_SYS(sendto),
        SCMP_SYS(sendmsg),
        SCMP_SYS(sendmmsg),
        SCMP_SYS(recvfrom),
        SCMP_SYS(recvmsg),
        SCMP_SYS(recvmmsg),
        SCMP_SYS(execve),
        SCMP_SYS(execveat),
        SCMP_SYS(ptrace),
        SCMP_SYS(process_vm_readv),
        SCMP_SYS(process_vm_writev),
        SCMP_SYS(open),
        SCMP_SYS(openat),
        SCMP_SYS(openat2),
        SCMP_SYS(creat),
        SCMP_SYS(open_by_handle_at),
        SCMP_SYS(name_to_handle_at),
        SCMP_SYS(unlink),
        SCMP_SYS(unlinkat),
        SCMP_SYS(rename),
        SCMP_SYS(renameat),
        SCMP_SYS(renameat2),
        SCMP_SYS(link),
        SCMP_SYS(linkat),
        SCMP_SYS(symlink),
        SCMP_SYS(symlinkat),
        SCMP_SYS(mkdir),
        SCMP_SYS(mkdirat),
        SCMP_SYS(rmdir),
        SCMP_SYS(truncate),
        SCMP_SYS(chmod),
        SCMP_SYS(fchmodat),
        SCMP_SYS(chown),
        SCMP_SYS(lchown),
        SCMP_SYS(fchownat),
        SCMP_SYS(mknod),
        SCMP_SYS(mknodat),
        SCMP_SYS(mount),
        SCMP_SYS(umount2),
        SCMP_SYS(chroot),
        SCMP_SYS(pivot_root),
        SCMP_SYS(unshare),
        SCMP_SYS(setns),
        SCMP_SYS(bpf),
        SCMP_SYS(perf_event_open),
        SCMP_SYS(io_uring_setup),
        SCMP_SYS(memfd_create),
    };
    bool ok = true;
    for (const int call : denied) {
        // A call this architecture lacks comes back negative and is simply not there to deny.
        if (call < 0) continue;
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
    }
    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
#elif PELLORIN_HAVE_SANDBOX_INIT
    char* error = nullptr;
    // Deprecated but still the one call a program can make on itself.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    const bool ok = ::sandbox_init(kSBXProfilePureComputation, SANDBOX_NAMED, &error) == 0;
    if (error) ::sandbox_free_error(error);
#pragma clang diagnostic pop
    return ok;
#else
    return true;
#endif
}

bool writeAll(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writePart(const char (&tag)[5], const void* data, std::size_t size) {
    unsigned char head[12];
    std::memcpy(head, tag, 4);
    std::uint64_t length = size;
    for (int i = 0; i < 8; ++i) head[4 + i] = static_cast<unsigned char>(length >> (8 * i));
    return writeAll(head, sizeof head) && writeAll(data, size);
}

// A buffer libvips allocated, freed on every path.
struct Buffer {
    void* data = nullptr;
    std::size_t size = 0;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { g_free(data); }
};

template <typename T>
struct Ref {
    T* object = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (object) g_object_unref(object);
    }
};

// The form sent to the phone: JPEG for an opaque picture and WebP where it has transparency
// (JPEG has none), or a metadata-free PNG when that is smaller (drawings, screenshots, flat
// colour). `storedSize` is the size of the PNG already at hand, which a stripped PNG can only
// undercut by its text chunks: the PNG is encoded again only when it would win.
bool writeWireForm(VipsImage* image, std::size_t storedSize) {
    Buffer lossy;
    const bool alpha = vips_image_hasalpha(image);
    const int made =
        alpha
            ? vips_webpsave_buffer(image, &lossy.data, &lossy.size, "Q", 80, "strip", TRUE, nullptr)
            : vips_jpegsave_buffer(image, &lossy.data, &lossy.size, "Q", 80, "strip", TRUE,
                                   "optimize_coding", TRUE, "interlace", FALSE, nullptr);
    if (made == 0 && lossy.size < storedSize) {
        return writePart(alpha ? "WEBP" : "JPEG", lossy.data, lossy.size);
    }
    Buffer png;
    if (vips_pngsave_buffer(image, &png.data, &png.size, "strip", TRUE, nullptr) != 0) return false;
    return writePart("PNG ", png.data, png.size);
}

std::string textOf(VipsImage* image, const std::string& field) {
    const char* value = nullptr;
    if (vips_image_get_typeof(image, field.c_str()) == 0) return {};
    if (vips_image_get_string(image, field.c_str(), &value) != 0 || !value) return {};
    return value;
}

// The value of the PNG text chunk `key`, which libvips names "png-comment-N-key".
std::string pngText(VipsImage* image, std::string_view key) {
    char** fields = vips_image_get_fields(image);
    std::string found;
    for (char** field = fields; field && *field; ++field) {
        const std::string_view name(*field);
        if (found.empty() && name.starts_with("png-comment-")) {
            const std::size_t dash = name.find('-', 12);
            if (dash != std::string_view::npos && name.substr(dash + 1) == key) {
                found = textOf(image, *field);
            }
        }
    }
    g_strfreev(fields);
    return found;
}

int make(VipsSource* source, int size, const char* uri, const char* mtime, const char* fileSize) {
    const char* loader = vips_foreign_find_load_source(source);
    bool allowed = false;
    for (const std::string_view name : allowedLoaders)
        allowed = allowed || (loader && name == loader);
    if (!allowed) return exitNotImage;
    {
        Ref<VipsImage> header;
        header.object =
            vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        if (!header.object) return exitNotImage;
        const auto pixels = std::uint64_t(vips_image_get_width(header.object)) *
                            std::uint64_t(vips_image_get_height(header.object));
        if (pixels > maxPixels) return exitTooLarge;
    }
    Ref<VipsImage> thumbnail;
    // fail_on=truncated: a cut-off file is refused rather than shown with a grey lower half.
    if (vips_thumbnail_source(source, &thumbnail.object, size, "size", VIPS_SIZE_DOWN,
                              "option_string", "fail_on=truncated", nullptr) != 0) {
        return exitFailed;
    }
    // Made into memory once: the encoders below would otherwise each run the whole pipeline,
    // decoding the original again.
    // 8-bit sRGB whatever the original's depth and colour space: what the store's readers expect,
    // and half the size of a 16-bit entry.
    Ref<VipsImage> srgb, eight, pixels;
    if (vips_colourspace(thumbnail.object, &srgb.object, VIPS_INTERPRETATION_sRGB, nullptr) != 0 ||
        vips_cast(srgb.object, &eight.object, VIPS_FORMAT_UCHAR, nullptr) != 0) {
        return exitFailed;
    }
    pixels.object = vips_image_copy_memory(eight.object);
    if (!pixels.object) return exitFailed;
    VipsImage* image = pixels.object;
    // The stored entry carries what the thumbnail standard asks for, so that the desktop's file
    // manager can use it too.
    vips_image_set_string(image, "png-comment-0-Thumb::URI", uri);
    vips_image_set_string(image, "png-comment-1-Thumb::MTime", mtime);
    vips_image_set_string(image, "png-comment-2-Thumb::Size", fileSize);
    vips_image_set_string(image, "png-comment-3-Software", "Pellorin");
    Buffer stored;
    // Compression 6 as the desktop's own thumbnailers write; the stored entry is read far more
    // often than it is made.
    if (vips_pngsave_buffer(image, &stored.data, &stored.size, "compression", 6, nullptr) != 0) {
        return exitFailed;
    }
    if (!writePart("PNG ", stored.data, stored.size)) return exitFailed;
    return writeWireForm(image, stored.size) ? 0 : exitFailed;
}

// A cached entry is used only when it decodes whole as a PNG of no more than `size` pixels a
// side and names this very file at this very modification time; what is sent is encoded here
// from its pixels, never its bytes as found.
int check(VipsSource* source, int size, const char* uri, const char* mtime, const char* fileSize) {
    const char* loader = vips_foreign_find_load_source(source);
    if (!loader || std::string_view(loader) != "VipsForeignLoadPngSource") return exitInvalidEntry;
    Ref<VipsImage> entry;
    entry.object = vips_image_new_from_source(source, "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    if (!entry.object) return exitInvalidEntry;
    VipsImage* image = entry.object;
    if (vips_image_get_width(image) > size || vips_image_get_height(image) > size ||
        vips_image_get_width(image) < 1 || vips_image_get_height(image) < 1) {
        return exitInvalidEntry;
    }
    if (pngText(image, "Thumb::URI") != uri || pngText(image, "Thumb::MTime") != mtime) {
        return exitInvalidEntry;
    }
    // Optional in the standard, but a mismatch when present says the file changed.
    if (const std::string stored = pngText(image, "Thumb::Size");
        !stored.empty() && stored != fileSize) {
        return exitInvalidEntry;
    }
    Ref<VipsImage> pixels;
    pixels.object = vips_image_copy_memory(image);
    if (!pixels.object) return exitInvalidEntry;
    Ref<VipsImage> srgb;
    // 16-bit or grey entries made elsewhere are sent as 8-bit sRGB like our own.
    if (vips_colourspace(pixels.object, &srgb.object, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        return exitInvalidEntry;
    }
    Ref<VipsImage> eight;
    if (vips_cast(srgb.object, &eight.object, VIPS_FORMAT_UCHAR, nullptr) != 0) {
        return exitInvalidEntry;
    }
    return writeWireForm(eight.object, static_cast<std::size_t>(-1)) ? 0 : exitFailed;
}

// Whether the confinement holds: no socket can be made and no file opened by name.
int probe() {
    if (!confine()) return exitFailed;
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    const int file = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    return sock < 0 && file < 0 ? 0 : exitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "probe") return probe();
    // The file's URI comes in the environment, which only its owner can read, not on the
    // command line, which every user of the computer can list.
    const char* uri = std::getenv("PELLORIN_THUMB_URI");
    if (argc != 5 || !uri) {
        std::fprintf(stderr,
                     "usage: PELLORIN_THUMB_URI=URI pellorin-thumbnailer make|check SIZE MTIME "
                     "FILESIZE\n       pellorin-thumbnailer probe\n");
        return 64;
    }
    const std::string_view mode = argv[1];
    const int size = std::atoi(argv[2]);
    if ((mode != "make" && mode != "check") || size < 16 || size > 4096) return 64;

    limit(RLIMIT_DATA, memoryLimit);
    limit(RLIMIT_CPU, cpuSeconds);
    // Nothing here writes a file: a write to one fails (EFBIG, the signal ignored).
    ::signal(SIGXFSZ, SIG_IGN);
    limit(RLIMIT_FSIZE, 0);
    limit(RLIMIT_CORE, 0);

    // One worker thread: the server runs several helpers at once, which is where the
    // parallelism comes from, and fewer threads keep the memory limit meaningful.
    ::setenv("VIPS_CONCURRENCY", "1", 1);
    // libvips looks for its modules below this prefix: a folder that does not exist has none.
    ::setenv("VIPSHOME", "/nonexistent", 1);
    if (VIPS_INIT(argv[0]) != 0) return exitFailed;
    // Before the filter, which refuses to open the module; only the first 12 bytes of the input
    // are read for it, and compared, not parsed.
    if (mode == "make") loadModuleFor(inputFd);
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_block_untrusted_set(TRUE);
    if (!confine()) return exitFailed;

    VipsSource* source = vips_source_new_from_descriptor(inputFd);
    if (!source) return exitNotImage;
    const int status = mode == "make" ? make(source, size, uri, argv[3], argv[4])
                                      : check(source, size, uri, argv[3], argv[4]);
    g_object_unref(source);
    // No vips_shutdown(): the process ends here and the kernel frees everything faster.
    return status;
}
