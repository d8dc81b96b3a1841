// Where the debugging information of the input file lives.
#include "debugfile.h"

#include "dwarfreader.h"
#include "remotedebug.h"

#include <libiberty.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <vector>

namespace whereat {

namespace {

// Printed in front of each message this code writes. Only the pointer is kept.
const char *diagnostic_name = "whereat";
// The handler that was installed before filter_complaint took its place. It stays null until
// quiet_library_dwarf_complaints has run.
bfd_error_handler_type library_handler = nullptr;

// libbfd's complaints all begin with their kind; its DWARF reader's with
// this.
constexpr std::string_view dwarf_complaint = "DWARF error";

// The test is made on the format before its arguments are filled in, so it costs no formatting.
// Whatever doesn't begin with the DWARF prefix goes on to the earlier handler unchanged.
void filter_complaint(const char *format, va_list args)
{
    if (format != nullptr && std::string_view(format).starts_with(dwarf_complaint)) {
        return;
    }
    if (library_handler != nullptr) {
        library_handler(format, args);
    }
}

// Null when neither spelling is present. The view is copied into a string because the library
// wants a terminating NUL, which a string_view does not promise.
asection *find_section(bfd *file, std::string_view name)
{
    if (asection *section = bfd_get_section_by_name(file, std::string(name).c_str())) {
        return section;
    }
    // The older compression style renames the section; the library reads
    // both alike.
    if (name.starts_with(".debug_")) {
        // The 7 characters of ".debug_" are dropped, so .debug_info becomes .zdebug_info and
        // .debug_info.dwo becomes .zdebug_info.dwo.
        std::string old_style = ".zdebug_" + std::string(name.substr(7));
        return bfd_get_section_by_name(file, old_style.c_str());
    }
    return nullptr;
}

// The library's own test for a file that holds its debugging information:
// a .debug_info with contents. A detached file is looked for only without.
bool has_dwarf(bfd *file)
{
    asection *info = find_section(file, ".debug_info");
    return info != nullptr && (bfd_section_flags(info) & SEC_HAS_CONTENTS) != 0 &&
           bfd_section_size(info) > 0;
}

// Opens a file that is to supply the DWARF in place of the input. Null if it can't be opened, is
// not an object file or has no .debug_info contents of its own. The handle closes the file on the
// early returns.
BfdHandle open_detached(const char *name)
{
    BfdHandle file(bfd_openr(name, nullptr));
    if (!file) {
        return nullptr;
    }
    // This has to be set before bfd_check_format, which sets up the sections and decides there
    // whether compressed ones are to be decompressed.
    file->flags |= BFD_DECOMPRESS;
    if (!bfd_check_format(file.get(), bfd_object) || !has_dwarf(file.get())) {
        return nullptr;
    }
    return file;
}

// A missing build id on either side counts as a mismatch, so two files without one are not taken
// for the same build. The sizes are compared first to keep memcmp within both ids. The ids are
// filled in while the format is checked, so both files must have been through bfd_check_format.
bool same_build(const bfd *a, const bfd *b)
{
    return a->build_id != nullptr && b->build_id != nullptr &&
           a->build_id->size == b->build_id->size &&
           std::memcmp(a->build_id->data, b->build_id->data, a->build_id->size) == 0;
}

// The slash is kept, so a file name can be appended directly: "/usr/bin/ls" gives "/usr/bin/" and
// "/ls" gives "/". A bare "ls" gives an empty string, which leaves the name relative to the
// current directory.
std::string directory_of(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// The build id's file under the .build-id tree of `directory`: the first
// byte of the build id in hexadecimal names the directory, the rest the
// file. Empty for an id too short to be split so.
std::string build_id_path(std::string_view directory, std::span<const std::uint8_t> id)
{
    if (id.size() < 2) {
        return {};
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string name = std::string(directory) + "/.build-id/";
    // Each byte becomes two digits, high half first, with the slash after the first byte: the id
    // ab cd ef under /usr/lib/debug gives /usr/lib/debug/.build-id/ab/cdef.debug.
    for (std::size_t i = 0; i < id.size(); ++i) {
        name += digits[id[i] >> 4];
        name += digits[id[i] & 0xf];
        if (i == 0) {
            name += '/';
        }
    }
    name += ".debug";
    return name;
}

// The path is derived from the id, but the file found there is compared again by its own id, since
// what is stored at that path may belong to another build.
BfdHandle follow_build_id(bfd *file)
{
    const bfd_build_id *id = file->build_id;
    if (id == nullptr) {
        return nullptr;
    }
    std::string name =
        build_id_path(debug_file_directory, std::span<const std::uint8_t>(id->data, id->size));
    if (name.empty()) {
        return nullptr;
    }
    BfdHandle detached = open_detached(name.c_str());
    return detached && same_build(file, detached.get()) ? std::move(detached) : nullptr;
}

// The places where the debuglink's name is looked for, in the library's
// order: beside the file, in .debug/ beside it, and under the directory of
// debug files followed by the file's own (real) directory.
std::vector<std::string> debuglink_candidates(bfd *file, const char *link)
{
    std::string directory = directory_of(bfd_get_filename(file));
    // lrealpath returns memory from malloc, hence the deleter that calls free. If it yields
    // nothing, the directory as given is used.
    std::unique_ptr<char, FreeDeleter> real(lrealpath(bfd_get_filename(file)));
    std::string real_directory = real ? directory_of(real.get()) : directory;
    std::string global(debug_file_directory);
    // A relative directory needs a separator, or it would run into the last part of the debug
    // directory's name.
    if (!real_directory.starts_with('/')) {
        global += '/';
    }
    // For /usr/bin/ls with the link ls.debug and debug files under /usr/lib/debug, these are
    // /usr/bin/ls.debug, /usr/bin/.debug/ls.debug and /usr/lib/debug/usr/bin/ls.debug.
    return {directory + link, directory + ".debug/" + link, global + real_directory + link};
}

// The library checks a debuglink's file by the CRC of its whole contents,
// which takes as long as reading it; a file with the same build id is the
// same build, so only files without one are checked the library's way.
BfdHandle follow_debuglink(bfd *file)
{
    // The call below demands a place for the CRC; the value is not used here, as the library reads
    // it again when it does its own check.
    unsigned long crc = 0;
    std::unique_ptr<char, FreeDeleter> link(bfd_get_debug_link_info(file, &crc));
    if (!link) {
        return nullptr;
    }
    if (file->build_id != nullptr) {
        for (const std::string &candidate : debuglink_candidates(file, link.get())) {
            if (BfdHandle detached = open_detached(candidate.c_str())) {
                if (same_build(file, detached.get())) {
                    return detached;
                }
            }
        }
    }
    // Reached by files without a build id and also by those for which no candidate matched. The
    // library has compared the CRC by the time it returns a name, so the build ids are not
    // compared here.
    std::unique_ptr<char, FreeDeleter> name(bfd_follow_gnu_debuglink(file, debug_file_directory));
    return name ? open_detached(name.get()) : nullptr;
}

// The span points into memory that belongs to the open file, so it must not be used after that
// file is closed. It is empty when there is no build id.
std::span<const std::uint8_t> build_id_of(const bfd *file)
{
    const bfd_build_id *id = file->build_id;
    return id == nullptr ? std::span<const std::uint8_t>()
                         : std::span<const std::uint8_t>(id->data, id->size);
}

// Where no local file has them, the debuginfod servers' copy, if
// DEBUGINFOD_URLS names any.
BfdHandle fetch_detached(bfd *file)
{
    std::string name = bfd_get_filename(file);
    Fetched fetched = fetch_debug_file(build_id_of(file), name);
    if (!fetched.path) {
        // A fetch that gives neither a path nor a reason is passed over in silence; only a stated
        // failure is reported.
        if (!fetched.failure.empty()) {
            std::fprintf(stderr, "%s: %s: no debug file from the debuginfod servers: %s\n",
                         diagnostic_name, name.c_str(), fetched.failure.c_str());
        }
        return nullptr;
    }
    BfdHandle detached = open_detached(fetched.path->c_str());
    // As with local files, the copy is taken only if its build id equals the input's. An input
    // without one therefore gets nothing from here.
    return detached && same_build(file, detached.get()) ? std::move(detached) : nullptr;
}

// Why no alternate file was taken, of the places tried: the most telling.
enum class Refusal { not_found, not_recognised, other_build };

// The switch has no default, so a compiler can warn when a new Refusal is left out. The return
// after it is for values outside the enumeration.
const char *refusal_text(Refusal refusal)
{
    switch (refusal) {
    case Refusal::not_found:
        return "alternate debug file not found";
    case Refusal::not_recognised:
        return "alternate debug file not recognised";
    case Refusal::other_build:
        return "alternate debug file is of another build";
    }
    return "alternate debug file damaged";
}

// The alternate file at `name`, if it is the one the link names: one
// without a build id (dwz's DWARF 5 files have none) is taken on its path.
BfdHandle open_alternate(const std::string &name, const AlternateLink &link, Refusal &refusal)
{
    // A file that can't be opened leaves the refusal as it was. The value carries over from one
    // candidate to the next and only ever rises.
    BfdHandle file(bfd_openr(name.c_str(), nullptr));
    if (!file) {
        return nullptr;
    }
    file->flags |= BFD_DECOMPRESS;
    if (!bfd_check_format(file.get(), bfd_object)) {
        // Refusal is declared from least to most telling, and std::max relies on that order: an
        // other_build from an earlier candidate is not replaced by not_recognised.
        refusal = std::max(refusal, Refusal::not_recognised);
        return nullptr;
    }
    // One that holds only shared strings has no .debug_info.
    const bfd_build_id *id = file->build_id;
    // The ids are compared only if both the file and the link have one. Unequal sizes settle it
    // before memcmp, which could otherwise read past the shorter id.
    if (id != nullptr && !link.id.empty() &&
        (id->size != link.id.size() || std::memcmp(id->data, link.id.data(), id->size) != 0)) {
        refusal = Refusal::other_build;
        return nullptr;
    }
    return file;
}

}  // namespace

// The string is not copied, so it must live as long as messages may be printed.
void set_diagnostic_name(const char *name) { diagnostic_name = name; }

void quiet_library_dwarf_complaints()
{
    bfd_error_handler_type previous = bfd_set_error_handler(filter_complaint);
    // On a second call the library hands back filter_complaint itself. Storing that would make the
    // filter call itself without end.
    if (previous != filter_complaint) {
        library_handler = previous;
    }
}

// The section holds a path, a NUL and then the build id, which runs to the section's end. With
// "a/b", the NUL is at index 3 and the id begins at 4. A missing NUL or an empty path gives
// nullopt; an empty id is accepted.
std::optional<AlternateLink> parse_gnu_debugaltlink(std::span<const std::uint8_t> contents)
{
    if (contents.empty()) {
        return std::nullopt;
    }
    const void *end = std::memchr(contents.data(), 0, contents.size());
    if (end == nullptr || end == contents.data()) {
        return std::nullopt;
    }
    auto length =
        static_cast<std::size_t>(static_cast<const std::uint8_t *>(end) - contents.data());
    AlternateLink link;
    link.path.assign(reinterpret_cast<const char *>(contents.data()), length);
    // The NUL was found inside the contents, so length + 1 is at most their size and the subspan
    // is valid even when no id follows.
    auto id = contents.subspan(length + 1);
    link.id.assign(id.begin(), id.end());
    return link;
}

// The DWARF 5 counterpart of parse_gnu_debugaltlink: a version, a flag, the path, then the id with
// its length in front. The reads follow one another through the same reader, so their order is the
// layout.
std::optional<AlternateLink> parse_debug_sup(std::span<const std::uint8_t> contents,
                                             bool big_endian)
{
    DwarfReader reader(contents, big_endian);
    auto version = reader.fixed(2);
    auto supplementary = reader.byte();
    // A nonzero flag marks a file that is itself the supplementary one, and so has no link to
    // follow.
    if (!version || *version != 5 || !supplementary || *supplementary != 0) {
        return std::nullopt;
    }
    auto path = reader.string();
    auto size = reader.uleb();
    // The size is compared with the bytes that remain before it is added to the position, so a
    // huge value can neither wrap the sum nor be cut short by the cast.
    if (!path || path->empty() || !size || *size > reader.size() - reader.position()) {
        return std::nullopt;
    }
    AlternateLink link;
    link.path = std::string(*path);
    auto id = reader.bytes(reader.position(), reader.position() + static_cast<std::size_t>(*size));
    link.id.assign(id.begin(), id.end());
    return link;
}

// The link's own path comes first and is there even with no directories. DebugFile::alternate
// relies on this when it takes the front of the list.
std::vector<std::string> alternate_candidates(const AlternateLink &link,
                                              std::string_view holder_name,
                                              std::span<const std::string> debug_directories)
{
    std::vector<std::string> candidates;
    if (link.path.starts_with('/')) {
        candidates.push_back(link.path);
    } else {
        // A relative path counts from the file that holds the link, not from the current
        // directory: "../x.dwz" in /a/b/c.debug becomes /a/b/../x.dwz.
        candidates.push_back(directory_of(holder_name) + link.path);
    }
    for (const std::string &directory : debug_directories) {
        std::string by_id = build_id_path(directory, link.id);
        if (!by_id.empty()) {
            candidates.push_back(std::move(by_id));
        }
    }
    return candidates;
}

// Unlike open_detached, this doesn't ask for a .debug_info, because split files name theirs
// .debug_info.dwo. Failure is an ordinary outcome while candidates are tried, so the library's
// error is cleared.
std::unique_ptr<DebugFile> DebugFile::open_path(const std::string &name)
{
    BfdHandle file(bfd_openr(name.c_str(), nullptr));
    if (!file) {
        bfd_set_error(bfd_error_no_error);
        return nullptr;
    }
    file->flags |= BFD_DECOMPRESS;
    if (!bfd_check_format(file.get(), bfd_object)) {
        bfd_set_error(bfd_error_no_error);
        return nullptr;
    }
    // Taken before the handle is moved. Both in one argument list would leave it unspecified
    // whether the pointer is read before or after the move.
    bfd *holder = file.get();
    std::unique_ptr<DebugFile> opened(new DebugFile(holder, std::move(file)));
    opened->input_name_ = name;
    return opened;
}

// Reports each file name once for this object, however many units run into the same missing file.
void DebugFile::complain(const std::string &file, const char *what)
{
    if (std::find(complained_.begin(), complained_.end(), file) != complained_.end()) {
        return;
    }
    complained_.push_back(file);
    std::fprintf(stderr, "%s: %s: %s\n", diagnostic_name, file.c_str(), what);
}

// The input's name is recorded even when the DWARF comes from a detached file, since the package
// and the split files are looked for beside the input.
std::unique_ptr<DebugFile> DebugFile::open(bfd *file)
{
    std::unique_ptr<DebugFile> found = find(file);
    if (found) {
        found->input_name_ = bfd_get_filename(file);
    }
    return found;
}

std::unique_ptr<DebugFile> DebugFile::find(bfd *file)
{
    if (has_dwarf(file)) {
        // The null handle means that nothing is owned: the caller's file is used directly and must
        // outlive this object.
        return std::unique_ptr<DebugFile>(new DebugFile(file, nullptr));
    }
    // In the library's order: the build id's file, then the debuglink's.
    BfdHandle detached = follow_build_id(file);
    if (!detached) {
        detached = follow_debuglink(file);
    }
    if (!detached) {
        detached = fetch_detached(file);
    }
    if (detached) {
        bfd *holder = detached.get();
        return std::unique_ptr<DebugFile>(new DebugFile(holder, std::move(detached)));
    }
    // Looking for the files may have left an error that says nothing about
    // the input file.
    bfd_set_error(bfd_error_no_error);
    return nullptr;
}

DebugFile::~DebugFile() = default;

bool DebugFile::big_endian() const { return bfd_big_endian(holder_); }

// The file that holds the DWARF, which may be a detached one. Relative alternate links are
// resolved against this name, not against the input's.
const char *DebugFile::name() const { return bfd_get_filename(holder_); }

// Unlike complain, this speaks once per object whatever the file, so an alternate file that is
// missing and one that is damaged share a single message.
void DebugFile::complain_alternate(const std::string &file, const char *what)
{
    if (alternate_complained_) {
        return;
    }
    alternate_complained_ = true;
    std::fprintf(stderr, "%s: %s: %s\n", diagnostic_name, file.c_str(), what);
}

DebugFile *DebugFile::alternate()
{
    if (alternate_sought_) {
        return alternate_.get();
    }
    // Set before the search, so that each way out, failures included, counts as the answer. Later
    // calls return the stored pointer, or null, without searching or complaining again.
    alternate_sought_ = true;
    std::optional<AlternateLink> link = parse_gnu_debugaltlink(section(".gnu_debugaltlink"));
    if (!link) {
        link = parse_debug_sup(section(".debug_sup"), big_endian());
    }
    if (!link) {
        return nullptr;
    }
    const std::string directories[] = {debug_file_directory};
    Refusal refusal = Refusal::not_found;
    for (const std::string &candidate : alternate_candidates(*link, name(), directories)) {
        if (BfdHandle found = open_alternate(candidate, *link, refusal)) {
            bfd *holder = found.get();
            alternate_name_ = candidate;
            alternate_.reset(new DebugFile(holder, std::move(found)));
            return alternate_.get();
        }
    }
    // With no directories the list holds only the link's own path. That name labels the fetch and
    // any message, and it stays in place even if the fetched copy is the one opened.
    alternate_name_ = alternate_candidates(*link, name(), {}).front();
    Fetched fetched = fetch_debug_file(link->id, alternate_name_);
    if (fetched.path) {
        if (BfdHandle found = open_alternate(*fetched.path, *link, refusal)) {
            bfd *holder = found.get();
            alternate_.reset(new DebugFile(holder, std::move(found)));
            return alternate_.get();
        }
    }
    // The failed attempts above may have left an error in the library that has nothing to do with
    // the input file.
    bfd_set_error(bfd_error_no_error);
    std::string why = refusal_text(refusal);
    if (!fetched.failure.empty()) {
        why += " (debuginfod servers: " + fetched.failure + ")";
    }
    complain_alternate(alternate_name_, why.c_str());
    return nullptr;
}

// Uses the name that alternate() recorded, so it makes sense only after that has found a file.
void DebugFile::alternate_damaged()
{
    complain_alternate(alternate_name_, "alternate debug file damaged");
}

// Each section is read once and remembered, an absent or unreadable one as an empty span. The
// spans point into buffers owned by contents_, so they last as long as this object.
std::span<const std::uint8_t> DebugFile::section(const char *name)
{
    if (auto known = sections_.find(name); known != sections_.end()) {
        return known->second;
    }
    std::span<const std::uint8_t> contents;
    asection *section = find_section(holder_, name);
    // Starts out null so that the library allocates the buffer itself, with malloc; the deleter in
    // contents_ therefore uses free.
    bfd_byte *bytes = nullptr;
    if (section != nullptr && (bfd_section_flags(section) & SEC_HAS_CONTENTS) != 0 &&
        bfd_get_full_section_contents(holder_, section, &bytes) && bytes != nullptr) {
        contents_.emplace(name, std::unique_ptr<std::uint8_t[], FreeDeleter>(bytes));
        contents = std::span<const std::uint8_t>(bytes, bfd_section_size(section));
    } else {
        // Usually null here, which free ignores. It matters only if a failed read left a buffer
        // behind.
        std::free(bytes);
    }
    sections_.emplace(name, contents);
    return contents;
}

namespace {

// The spans are borrowed from the file, which must outlive whatever reads them. Sections it lacks
// come out empty. Neither split files nor a supplement are set up here.
DwarfSections sections_of(DebugFile &file)
{
    DwarfSections sections;
    sections.info = file.section(".debug_info");
    sections.abbrev = file.section(".debug_abbrev");
    sections.str = file.section(".debug_str");
    sections.line_str = file.section(".debug_line_str");
    sections.str_offsets = file.section(".debug_str_offsets");
    sections.addr = file.section(".debug_addr");
    sections.ranges = file.section(".debug_ranges");
    sections.rnglists = file.section(".debug_rnglists");
    sections.big_endian = file.big_endian();
    return sections;
}

// The sections of a .dwo or .dwp file, with the addresses and (DWARF 4)
// ranges that stay with the skeletons.
DwarfSections split_sections_of(DebugFile &split, DebugFile &skeletons)
{
    // These spans borrow from two files, so both the split file and the skeletons' file must
    // outlive a reader made from them.
    DwarfSections sections;
    sections.info = split.section(".debug_info.dwo");
    sections.abbrev = split.section(".debug_abbrev.dwo");
    sections.str = split.section(".debug_str.dwo");
    sections.str_offsets = split.section(".debug_str_offsets.dwo");
    sections.rnglists = split.section(".debug_rnglists.dwo");
    sections.addr = skeletons.section(".debug_addr");
    sections.ranges = skeletons.section(".debug_ranges");
    sections.big_endian = split.big_endian();
    return sections;
}

// The split files of one file's skeleton units, each opened once.
class SplitFileSet {
public:
    explicit SplitFileSet(DebugFile &skeletons) : skeletons_(skeletons) {}

    // The package is asked first. If there is none, or its index doesn't list this id, the
    // separate .dwo files are tried in the order of split_candidates. The returned unit points to
    // a reader owned by this set.
    std::optional<SplitUnit> open(std::string_view comp_dir, std::string_view dwo_name,
                                  std::uint64_t id)
    {
        if (Opened *package = this->package()) {
            if (auto shares = package_shares(package->file->section(".debug_cu_index"),
                                             package->file->big_endian(), id)) {
                return SplitUnit{package->info.get(), shares->info, shares->abbrev,
                                 shares->str_offsets, shares->rnglists};
            }
        }
        std::vector<std::string> candidates =
            split_candidates(comp_dir, dwo_name, skeletons_.input_name());
        for (const std::string &candidate : candidates) {
            if (Opened *dwo = this->dwo(candidate)) {
                // A .dwo has no index to divide it into shares, so there is no unit offset and the
                // other sections are read from their start.
                return SplitUnit{dwo->info.get(), std::nullopt, 0, 0, 0};
            }
        }
        skeletons_.complain(candidates.front(), "split debug file not found");
        return std::nullopt;
    }

private:
    // The reader uses section contents owned by the file. Members are destroyed in reverse order,
    // so info goes before the file it reads from.
    struct Opened {
        std::unique_ptr<DebugFile> file;
        std::unique_ptr<DwarfInfo> info;
    };

    // Only successes are stored. A missing .dwo is therefore tried again for the next unit that
    // names it, while complain keeps the message from repeating.
    Opened *opened(const std::string &name)
    {
        std::unique_ptr<DebugFile> file = DebugFile::open_path(name);
        if (!file) {
            return nullptr;
        }
        auto info = std::make_unique<DwarfInfo>(split_sections_of(*file, skeletons_));
        return &files_.emplace(name, Opened{std::move(file), std::move(info)}).first->second;
    }

    Opened *dwo(const std::string &name)
    {
        if (auto known = files_.find(name); known != files_.end()) {
            return &known->second;
        }
        return opened(name);
    }

    // The package beside the input file: its name and .dwp.
    Opened *package()
    {
        // A missing package is remembered too, so the file system is asked about it once and not
        // for each unit.
        if (!package_sought_) {
            package_sought_ = true;
            package_ = opened(skeletons_.input_name() + ".dwp");
        }
        return package_;
    }

    DebugFile &skeletons_;
    // A map keeps its elements in place as others are added, which keeps package_ and the Opened
    // pointers handed out valid.
    std::map<std::string, Opened, std::less<>> files_;
    bool package_sought_ = false;
    Opened *package_ = nullptr;
};

}  // namespace

// Looks up one unit's row in a package's index and returns where its part of each section begins.
// An index that is damaged, of another version or without this id gives nullopt, and the caller
// goes on to the separate files.
std::optional<PackageShares> package_shares(std::span<const std::uint8_t> cu_index, bool big_endian,
                                            std::uint64_t id)
{
    // DW_SECT_* of both versions' columns; DWARF 4's packages (version 2)
    // have no range lists.
    constexpr std::uint64_t sect_info = 1;
    constexpr std::uint64_t sect_abbrev = 3;
    constexpr std::uint64_t sect_str_offsets = 6;
    constexpr std::uint64_t sect_rnglists = 8;
    DwarfReader reader(cu_index, big_endian);
    auto version = reader.fixed(2);
    // Version 5 is a two-byte field followed by two bytes of padding, version 2 a four-byte one.
    // Anything but 5 in the first two bytes is read again as four, which works in both byte
    // orders.
    if (version && *version != 5) {
        reader.seek(0);
        version = reader.fixed(4);
        if (version && *version != 2) {
            return std::nullopt;
        }
    } else if (!reader.skip(2)) {
        return std::nullopt;
    }
    auto columns = reader.fixed(4);
    auto units = reader.fixed(4);
    auto slots = reader.fixed(4);
    if (!version || !columns || !units || !slots) {
        return std::nullopt;
    }
    // The tables must fit: the hashes and rows, the column kinds, then the
    // offsets and the sizes.
    std::uint64_t room = reader.size() - reader.position();
    // Each slot takes 12 bytes, 8 for the hash and 4 for the row number. Dividing the room instead
    // of multiplying the count avoids overflow, and the limit on columns keeps the products below
    // small.
    if (*slots > room / 12 || *columns == 0 || *columns > 64) {
        return std::nullopt;
    }
    room -= *slots * 12;
    // The kinds take 4 bytes per column, the offsets and sizes together 8 per column and unit.
    // With 2 slots, 3 columns and 1 unit the tables need 24 + 12 + 24 = 60 bytes.
    if (room < *columns * 4 || *units > (room - *columns * 4) / (*columns * 8)) {
        return std::nullopt;
    }
    // In the same example the 16-byte header puts the hashes at 16, the row numbers at 32, the
    // column kinds at 40 and the offsets at 52.
    std::uint64_t hashes = reader.position();
    std::uint64_t indexes = hashes + *slots * 8;
    std::uint64_t ids = indexes + *slots * 4;
    std::uint64_t offsets = ids + *columns * 4;
    // The slots are gone through in order instead of being probed by hash, so the result doesn't
    // depend on how the table was filled. Row 0 marks an unused slot, and a row beyond the unit
    // count is passed over.
    for (std::uint64_t slot = 0; slot < *slots; ++slot) {
        reader.seek(hashes + slot * 8);
        auto signature = reader.fixed(8);
        reader.seek(indexes + slot * 4);
        auto row = reader.fixed(4);
        if (!signature || !row || *signature != id || *row == 0 || *row > *units) {
            continue;
        }
        PackageShares shares;
        bool has_info = false;
        for (std::uint64_t column = 0; column < *columns; ++column) {
            reader.seek(ids + column * 4);
            auto kind = reader.fixed(4);
            // Rows count from 1 and each holds one offset per column. In the example, column 1 of
            // row 1 is at 52 + (0 * 3 + 1) * 4 = 56.
            reader.seek(offsets + ((*row - 1) * *columns + column) * 4);
            auto offset = reader.fixed(4);
            if (!kind || !offset) {
                return std::nullopt;
            }
            if (*kind == sect_info) {
                shares.info = *offset;
                has_info = true;
            } else if (*kind == sect_abbrev) {
                shares.abbrev = *offset;
            } else if (*kind == sect_str_offsets) {
                shares.str_offsets = *offset;
            } else if (*kind == sect_rnglists && *version == 5) {
                // The version is checked because in a version 2 index this number stands for
                // another section.
                shares.rnglists = *offset;
            }
        }
        // Without an info column there is no telling where the unit begins, so the match is of no
        // use.
        return has_info ? std::optional(shares) : std::nullopt;
    }
    return std::nullopt;
}

// For comp_dir "/build", the name "obj/a.dwo" and the input "bin/prog" this gives
// "/build/obj/a.dwo" and then "bin/a.dwo". The list is never empty, which SplitFileSet::open
// relies on for its message.
std::vector<std::string> split_candidates(std::string_view comp_dir, std::string_view dwo_name,
                                          std::string_view input_name)
{
    std::vector<std::string> candidates;
    if (dwo_name.starts_with('/') || comp_dir.empty()) {
        candidates.emplace_back(dwo_name);
    } else {
        candidates.push_back(std::string(comp_dir) + "/" + std::string(dwo_name));
    }
    auto slash = dwo_name.rfind('/');
    std::string beside =
        directory_of(input_name) +
        std::string(slash == std::string_view::npos ? dwo_name : dwo_name.substr(slash + 1));
    // Both come out alike when, say, comp_dir is empty, the name is "a.dwo" and the input is
    // "prog"; the file is then tried once.
    if (beside != candidates.front()) {
        candidates.push_back(std::move(beside));
    }
    return candidates;
}

// The sections and the callbacks refer to the given file, which must outlive the returned reader.
// Split and alternate files are not opened here but when a callback is first used.
std::unique_ptr<DwarfInfo> open_dwarf_info(DebugFile &file)
{
    DwarfSections sections = sections_of(file);
    auto split = std::make_shared<SplitFileSet>(file);
    sections.split = std::make_shared<SplitFiles>();
    // Holding the set by shared pointer keeps the split files and their readers alive for as long
    // as a copy of this callback exists.
    sections.split->open = [split](std::string_view comp_dir, std::string_view dwo_name,
                                   std::uint64_t id) {
        return split->open(comp_dir, dwo_name, id);
    };
    // The alternate file's reader is made at the first use, and lives as
    // long as the readers that share this supplement.
    auto alternate = std::make_shared<std::unique_ptr<DwarfInfo>>();
    auto supplement = std::make_shared<Supplement>();
    // The sought flag lives inside the callback, so a failed search is remembered as well and
    // later calls return null at once. The alternate's reader gets no supplement of its own, so
    // links are not followed further.
    supplement->info = [&file, alternate, sought = false]() mutable -> DwarfInfo * {
        if (!sought) {
            sought = true;
            if (DebugFile *found = file.alternate()) {
                *alternate = std::make_unique<DwarfInfo>(sections_of(*found));
            }
        }
        return alternate->get();
    };
    supplement->damaged = [&file] { file.alternate_damaged(); };
    sections.supplement = std::move(supplement);
    return std::make_unique<DwarfInfo>(sections);
}

}  // namespace whereat
