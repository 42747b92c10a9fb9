/*
 * Parses a patch's JSON manifest and supplies the file functions (presence, opening, full path,
 * modification time) through which the runtime reads a patch's files, either from a folder on disk
 * or from a table of embedded files. setManifestFile installs the folder functions, and reload
 * then reads the manifest through openStream, checks its version, ID, name and version text, and
 * fills the fields with lenient conversions. Folder names are resolved inside the folder, refusing
 * ".." parts and zero bytes, and only regular files are opened, through a nonblocking descriptor
 * wrapped in a stream buffer of its own.
 */
#include "patch/patch_manifest.h"
#include "patch/client_values.h"

#include "kit/json.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trel
{

namespace
{
namespace fs = std::filesystem;
using kit::value::ValueView;

// Thrown both when the manifest can't be read at all and when the parsed document is not an
// object.
constexpr const char* notAnObjectMessage = "The patch file did not contain a valid JSON object";

//==============================================================================
// Reading member values. Every field of the manifest and of its views follows
// the same lenient rules: an absent member or null gives the default, and a
// value of the wrong kind is converted where that makes sense.

bool isBlank (char c)     { return c == ' ' || (c >= 9 && c <= 13); }

/// The decimal integer at the start of a text (after blanks, with an optional
/// sign), saturated to the int64 range; nothing when no digit follows.
std::optional<int64_t> parseLeadingInteger (std::string_view text)
{
    size_t i = 0;

    while (i < text.size() && isBlank (text[i]))
        ++i;

    bool negative = false;

    // Only a '-' makes the result negative; a '+' is skipped. Example: "  -42abc" gives -42, while
    // " x1" gives nothing.
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';

    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return {};

    // Accumulate as a negative number so that INT64_MIN is reachable.
    int64_t value = 0;
    // Once set, later digits are still consumed but no longer accumulated; the flag only picks
    // which end of the range is returned.
    bool overflowed = false;

    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        const int digit = text[i] - '0';

        if (! overflowed
             && (__builtin_mul_overflow (value, int64_t (10), &value)
                  || __builtin_sub_overflow (value, int64_t (digit), &value)))
            overflowed = true;
    }

    if (overflowed)
        return negative ? std::numeric_limits<int64_t>::min()
                        : std::numeric_limits<int64_t>::max();

    if (negative)
        return value;

    // Negating INT64_MIN would overflow, so the positive text "9223372036854775808", which
    // accumulates exactly to INT64_MIN, saturates to INT64_MAX here.
    return value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                          : -value;
}

/// Truncates toward zero, saturating at the int64 range; NaN has no integer.
std::optional<int64_t> truncateToInt64 (double d)
{
    if (std::isnan (d))
        return {};

    // 2^63 is exact as a double while INT64_MAX is not, so anything at or above it saturates;
    // -2^63 itself still converts exactly. Example: 3.9 gives 3 and -3.9 gives -3.
    constexpr double limit = 9223372036854775808.0; // 2^63

    if (d >= limit)   return std::numeric_limits<int64_t>::max();
    if (d < -limit)   return std::numeric_limits<int64_t>::min();

    return static_cast<int64_t> (d);
}

int64_t readInteger (const ValueView& v, int64_t defaultValue)
{
    // Examples: 2.7 gives 2, true gives 1, "12px" gives 12, NaN or "abc" give the default, and
    // objects or arrays give the default too.
    if (v.isInt32())    return v.getInt32();
    if (v.isInt64())    return v.getInt64();
    if (v.isFloat32())  return truncateToInt64 (v.getFloat32()).value_or (defaultValue);
    if (v.isFloat64())  return truncateToInt64 (v.getFloat64()).value_or (defaultValue);
    if (v.isBool())     return v.getBool() ? 1 : 0;
    if (v.isString())   return parseLeadingInteger (v.getString()).value_or (defaultValue);

    return defaultValue;
}

int32_t readInt32 (const ValueView& v, int32_t defaultValue)
{
    auto n = readInteger (v, defaultValue);

    // Narrows after the 64-bit read, so 5e9 or "99999999999" becomes INT32_MAX rather than
    // wrapping.
    if (n > std::numeric_limits<int32_t>::max())  return std::numeric_limits<int32_t>::max();
    if (n < std::numeric_limits<int32_t>::min())  return std::numeric_limits<int32_t>::min();

    return static_cast<int32_t> (n);
}

bool readBool (const ValueView& v, bool defaultValue)
{
    return client_values::readFlag (v, defaultValue);
}

std::string readText (const ValueView& v)
{
    // Numbers and other non-strings give empty text, not a rendering of their value.
    if (v.isString())
        return std::string (v.getString());

    return {};
}

ValueView getMember (const ValueView& object, std::string_view name)
{
    // Returns an empty view instead of indexing a member that isn't there or a value that isn't an
    // object.
    if (object.isObject() && object.hasObjectMember (name))
        return object[name];

    return {};
}

bool isList (const ValueView& v)     { return v.isArray() || v.isVector(); }

/// Calls fn for the value itself, or, for a list, for every element that is
/// not a list, nested lists flattened in order. Iterative, so a deeply nested
/// document cannot exhaust the stack here.
template <typename Fn>
void forEachFlattened (const ValueView& value, Fn&& fn)
{
    if (! isList (value))
    {
        fn (value);
        return;
    }

    // Each entry is a list and the index of its next element; a list is popped once its index
    // reaches its size.
    std::vector<std::pair<ValueView, uint32_t>> stack;
    stack.emplace_back (value, 0u);

    while (! stack.empty())
    {
        auto& top = stack.back();

        if (top.second >= top.first.size())
        {
            stack.pop_back();
            continue;
        }

        // Copied out before the push below, which may reallocate the stack. Example: ["a", ["b",
        // "c"], "d"] calls fn for a, b, c and d in that order.
        auto element = top.first[top.second++];

        if (isList (element))
            stack.emplace_back (element, 0u); // invalidates `top`, which is not used again
        else
            fn (element);
    }
}

void appendFileNames (std::vector<std::string>& list, const ValueView& value)
{
    forEachFlattened (value, [&] (const ValueView& v)
    {
        // A lone string counts as a one-item list; non-strings inside lists are skipped without
        // error.
        if (v.isString())
            list.emplace_back (v.getString());
    });
}

void appendViews (std::vector<PatchManifest::View>& views, const ValueView& value)
{
    forEachFlattened (value, [&] (const ValueView& v)
    {
        // Each view keeps its own copy of the object; its fields are read only when the View
        // getters ask for them.
        if (v.isObject())
            views.push_back ({ kit::value::Value (v) });
    });
}

//==============================================================================
// Files in a folder.

/// A read-only, seekable stream buffer over a file descriptor that it owns.
/// Used instead of std::ifstream so that the file can be opened without
/// blocking (a FIFO would hang an ifstream's open) and checked to be a
/// regular file through the very descriptor that is then read.
class FileReadBuffer : public std::streambuf
{
public:
    FileReadBuffer() = default;
    ~FileReadBuffer() override    { if (fd >= 0) ::close (fd); }

    FileReadBuffer (const FileReadBuffer&) = delete;
    FileReadBuffer& operator= (const FileReadBuffer&) = delete;

    void attach (int newFD)      { fd = newFD; }

protected:
    // Refills the 16 KiB buffer from the descriptor once everything in it has been handed out.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type (*gptr());

        auto n = readSome (buffer, sizeof (buffer));

        // A read error and end of file both end the stream; the empty get area means a later call
        // tries to read again.
        if (n <= 0)
        {
            setg (buffer, buffer, buffer);
            return traits_type::eof();
        }

        setg (buffer, buffer, buffer + n);
        return traits_type::to_int_type (*gptr());
    }

    // Hands out what is buffered first, then reads straight into the caller's memory, so a
    // whole-file read skips the buffer; a short count means end of file or a read error.
    std::streamsize xsgetn (char* dest, std::streamsize count) override
    {
        std::streamsize done = 0;

        if (auto buffered = std::min<std::streamsize> (egptr() - gptr(), count); buffered > 0)
        {
            std::memcpy (dest, gptr(), static_cast<size_t> (buffered));
            gbump (static_cast<int> (buffered));
            done = buffered;
        }

        while (done < count)
        {
            auto n = readSome (dest + done, static_cast<size_t> (count - done));

            if (n <= 0)
                break;

            done += n;
        }

        return done;
    }

    pos_type seekoff (off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        const pos_type failed (off_type (-1));

        // Only input positions exist; an output seek or a buffer with no descriptor fails.
        if (fd < 0 || (which & std::ios_base::in) == 0)
            return failed;

        off_t target = 0;

        if (dir == std::ios_base::cur)
        {
            auto filePos = ::lseek (fd, 0, SEEK_CUR);

            if (filePos < 0)
                return failed;

            // The kernel offset runs ahead of the caller by the unread buffered bytes. Example:
            // after one full 16384-byte read with 100 bytes consumed, the logical position is
            // 16384 - 16284 = 100.
            off_t logical = filePos - static_cast<off_t> (egptr() - gptr());

            if (offset == 0)
                return pos_type (logical); // a plain tellg keeps the buffer

            if (__builtin_add_overflow (logical, offset, &target))
                return failed;

            target = ::lseek (fd, target, SEEK_SET);
        }
        else
        {
            target = ::lseek (fd, offset, dir == std::ios_base::beg ? SEEK_SET : SEEK_END);
        }

        if (target < 0)
            return failed;

        // After a real move the buffer holds data from the old position, so it is emptied and the
        // next read fetches from the new offset.
        setg (buffer, buffer, buffer);
        return pos_type (target);
    }

    pos_type seekpos (pos_type position, std::ios_base::openmode which) override
    {
        return seekoff (off_type (position), std::ios_base::beg, which);
    }

private:
    int fd = -1;
    char buffer[16384];

    std::streamsize readSome (char* dest, size_t count)
    {
        if (fd < 0)
            return -1;

        // Caps one read at 1 GiB, and the loop below retries only a read interrupted by a signal.
        count = std::min<size_t> (count, 1u << 30);

        for (;;)
        {
            auto n = ::read (fd, dest, count);

            if (n >= 0 || errno != EINTR)
                return n;
        }
    }
};

class FileInputStream : public std::istream
{
public:
    // The base class is built before the member buffer exists, so it starts with none and the
    // buffer is attached once construction reaches the body.
    FileInputStream() : std::istream (nullptr)   { rdbuf (&buffer); }

    void attach (int fd)   { buffer.attach (fd); }

private:
    FileReadBuffer buffer;
};

// A stream that exists but has already failed, which readFileContent treats like an unreadable
// file at its first seek.
std::shared_ptr<std::istream> createFailedStream()
{
    auto s = std::make_shared<std::istringstream>();
    s->setstate (std::ios_base::failbit);
    return s;
}

/// The path of a patch file inside `folder`: the name with any root removed.
/// Names that could reach outside the folder (a ".." part) or that the
/// operating system would cut short (a zero byte) are refused.
std::optional<fs::path> resolveInFolder (const fs::path& folder, const std::string& name)
{
    if (name.find ('\0') != std::string::npos)
        return {};

    // relative_path drops the root, so "/etc/x" becomes "etc/x" under the folder; any ".." part is
    // refused, even "a/../b", which would stay inside.
    auto relative = fs::path (name).relative_path();

    for (auto& part : relative)
        if (part == "..")
            return {};

    return folder / relative;
}

std::shared_ptr<std::istream> openRegularFile (const fs::path& path)
{
    // O_NONBLOCK keeps the open of a FIFO or device from waiting; fstat on the
    // same descriptor then decides whether it is a file we read.
    int fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        return createFailedStream();

    struct stat info;

    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        return createFailedStream();
    }

    // The nonblocking flag was needed only for the open; reads of the regular file then run in
    // normal blocking mode, and a failing fcntl is ignored.
    if (auto flags = ::fcntl (fd, F_GETFL); flags >= 0)
        ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK);

    std::shared_ptr<FileInputStream> stream;

    try
    {
        stream = std::make_shared<FileInputStream>();
    }
    catch (...)
    {
        ::close (fd);
        // The descriptor is not yet owned by a stream, so it is closed here before the allocation
        // failure propagates.
        throw;
    }

    stream->attach (fd);
    return stream;
}

} // namespace

//==============================================================================
std::string PatchManifest::View::getSource() const
{
    return readText (getMember (entry.getView(), "src"));
}

int32_t PatchManifest::View::getWidth() const
{
    // Negative sizes become 0; a text such as "640" is accepted.
    return std::max (0, readInt32 (getMember (entry.getView(), "width"), 0));
}

int32_t PatchManifest::View::getHeight() const
{
    return std::max (0, readInt32 (getMember (entry.getView(), "height"), 0));
}

bool PatchManifest::View::isResizable() const
{
    // A view is resizable unless the entry says otherwise.
    return readBool (getMember (entry.getView(), "resizable"), true);
}

//==============================================================================
bool PatchManifest::reload()
{
    // Without reader functions or a manifest name there is nothing to read; false tells
    // Patch::rebuild not to start a load.
    if (! openStream || manifestLocation.empty())
        return false;

    // A missing, empty or oversized file gets the same message as a document that is not an
    // object.
    auto content = readFileContent (manifestLocation);

    if (! content)
        throw std::runtime_error (notAnObjectMessage);

    // Parse errors propagate as kit::json::ParseError before any field changes; a check failing
    // further down leaves the fields cleared or partly filled.
    document = kit::json::parse (*content);

    ID.clear();
    name.clear();
    description.clear();
    category.clear();
    manufacturer.clear();
    version.clear();
    mainProcessor.clear();
    workerScript.clear();
    sourceTransformerScript.clear();
    isInstrument = false;
    sourceFileList.clear();
    views.clear();
    resourceFiles.clear();

    if (! document.isObject())
        throw std::runtime_error (notAnObjectMessage);

    auto root = document.getView();

    if (! root.hasObjectMember ("TrelvoVersion"))
        throw std::runtime_error ("The manifest must contain a property \"TrelvoVersion\"");

    // Read leniently, so 1, 1.7, "1" and true all pass while a missing or non-numeric value reads
    // as 0 and fails.
    if (readInteger (root["TrelvoVersion"], 0) != 1)
        throw std::runtime_error ("Incompatible value for TrelvoVersion");

    ID            = readText (getMember (root, "ID"));
    name          = readText (getMember (root, "name"));
    description   = readText (getMember (root, "description"));
    category      = readText (getMember (root, "category"));
    manufacturer  = readText (getMember (root, "manufacturer"));
    mainProcessor = readText (getMember (root, "mainProcessor"));
    version       = readText (getMember (root, "version"));
    isInstrument  = readBool (getMember (root, "isInstrument"), false);

    // Lengths are in bytes: an ID of at least 4, a name of 1 to 128, a version of 1 to 24.
    if (ID.size() < 4)
        throw std::runtime_error ("The manifest must contain a valid and globally unique \"ID\" property");

    if (name.empty() || name.size() > 128)
        throw std::runtime_error ("The manifest must contain a valid \"name\" property");

    if (version.empty() || version.size() > 24)
        throw std::runtime_error ("The manifest must contain a valid \"version\" property");

    appendFileNames (sourceFileList, getMember (root, "source"));
    appendViews (views, getMember (root, "view"));

    // Unlike "source" and "resources", the worker and transformer scripts are taken only as single
    // strings.
    if (auto worker = getMember (root, "worker"); worker.isString())
        workerScript = std::string (worker.getString());

    if (auto transformer = getMember (root, "sourceTransformer"); transformer.isString())
        sourceTransformerScript = std::string (transformer.getString());

    appendFileNames (resourceFiles, getMember (root, "resources"));
    return true;
}

std::optional<std::string> PatchManifest::readFileContent (const std::string& fileName) const
{
    try
    {
        if (! openStream)
            return {};

        auto stream = openStream (fileName);

        if (stream == nullptr)
            return {};

        stream->seekg (0, std::ios_base::end);
        auto end = stream->tellg();

        // Refuses an unknown size (-1), an empty file and anything above maxFileContentSize before
        // allocating the text.
        if (! *stream || end < 1 || static_cast<std::uintmax_t> (end) > maxFileContentSize)
            return {};

        auto size = static_cast<size_t> (end);
        stream->seekg (0, std::ios_base::beg);

        if (! *stream)
            return {};

        std::string content (size, '\0');
        stream->read (content.data(), static_cast<std::streamsize> (size));

        // A file that shrank between the size check and the read comes up short and gives nothing,
        // as does any exception.
        if (! *stream || static_cast<size_t> (stream->gcount()) != size)
            return {};

        return content;
    }
    catch (...)
    {
        return {};
    }
}

const PatchManifest::View* PatchManifest::findDefaultView() const
{
    // Picks the first view whose source is empty or present; a view whose presence check throws is
    // skipped.
    for (auto& view : views)
    {
        auto source = view.getSource();

        if (source.empty())
            return &view;

        try
        {
            if (fileIsPresent && fileIsPresent (source))
                return &view;
        }
        catch (...) {}
    }

    return nullptr;
}

void PatchManifest::createFileReaderFunctions (const std::filesystem::path& folder)
{
    // Each function captures its own copy of the folder, so copies of the
    // manifest share nothing.
    fileIsPresent = [folder] (const std::string& fileName) -> bool
    {
        try
        {
            if (auto path = resolveInFolder (folder, fileName))
            {
                std::error_code error;
                // A check that reports an error counts as absent.
                return fs::exists (*path, error) && ! error;
            }
        }
        catch (...) {}

        return false;
    };

    // A refused name gives a failed stream and an exception gives null; readFileContent returns
    // nothing for both.
    openStream = [folder] (const std::string& fileName) -> std::shared_ptr<std::istream>
    {
        try
        {
            if (auto path = resolveInFolder (folder, fileName))
                return openRegularFile (*path);

            return createFailedStream();
        }
        catch (...)
        {
            return {};
        }
    };

    fullPathFor = [folder] (const std::string& fileName) -> std::string
    {
        try
        {
            if (auto path = resolveInFolder (folder, fileName))
                return path->string();
        }
        catch (...) {}

        return {};
    };

    modificationTimeOf = [folder] (const std::string& fileName) -> FileTime
    {
        try
        {
            if (auto path = resolveInFolder (folder, fileName))
            {
                std::error_code error;
                auto time = fs::last_write_time (*path, error);

                if (! error)
                    return time;
            }
        }
        catch (...) {}

        // An unreadable time is the default FileTime, which the change checker records like any
        // other.
        return {};
    };
}

void PatchManifest::createEmbeddedFileFunctions (std::span<const EmbeddedFile> files)
{
    // Matches names exactly and by linear search, with no root stripping or ".." check as the
    // folder functions do.
    auto find = [files] (const std::string& fileName) -> const EmbeddedFile*
    {
        for (auto& f : files)
            if (f.name == fileName)
                return &f;

        return nullptr;
    };

    fileIsPresent = [find] (const std::string& fileName) -> bool
    {
        return find (fileName) != nullptr;
    };

    openStream = [find] (const std::string& fileName) -> std::shared_ptr<std::istream>
    {
        try
        {
            // The content is copied into the stream, so the stream does not depend on the table's
            // storage.
            if (auto f = find (fileName))
                return std::make_shared<std::istringstream> (std::string (f->content),
                                                             std::ios_base::in | std::ios_base::binary);
        }
        catch (...) {}

        return {};
    };

    fullPathFor = [] (const std::string& fileName) -> std::string
    {
        return fileName;
    };

    modificationTimeOf = [] (const std::string&) -> FileTime
    {
        return {};
    };
}

void PatchManifest::setManifestFile (const std::filesystem::path& path)
{
    // Only the file name is kept; the reader functions are rooted at its parent folder, so reload
    // opens the manifest as a name inside that folder. The name stands in for the manifest's own
    // until reload replaces it.
    manifestLocation = path.filename().string();
    name = manifestLocation;
    createFileReaderFunctions (path.parent_path());
}

} // namespace trel
