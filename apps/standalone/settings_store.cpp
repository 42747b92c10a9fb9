#include "apps/standalone/settings_store.h"
#include "apps/standalone/settings_document_shape.h"

#include "plugin/generated_plugin.h"
#include "plugin/veltane_patch.h"
#include "plugin/value_tree_stream_check.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltane
{

namespace
{
    const char* const programName = "veltane-standalone";

    void printLine (const juce::String& text)
    {
        std::fprintf (stderr, "%s: %s\n", programName, text.toRawUTF8());
        std::fflush (stderr);
    }

    juce::String errorText (int error)
    {
        return std::strerror (error);
    }

    /// Writes all bytes, retrying short writes; false with errno set on failure.
    bool writeAll (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            const auto written = ::write (fd, data, size);

            if (written < 0)
            {
                if (errno == EINTR)
                    continue;

                return false;
            }

            data += written;
            size -= (size_t) written;
        }

        return true;
    }

    /// Copies `source` to the first free name of "<file>.unreadable",
    /// "<file>.unreadable.2", ... (never over an existing file). The copy's
    /// path, or an empty string with the reason in `reason`.
    std::string copyAside (const std::string& source, mode_t mode, juce::String& reason)
    {
        const int in = ::open (source.c_str(), O_RDONLY | O_CLOEXEC);

        if (in < 0)
        {
            reason = errorText (errno);
            return {};
        }

        std::string copy;
        int out = -1;

        for (int number = 1; number < 1000 && out < 0; ++number)
        {
            copy = source + ".unreadable" + (number > 1 ? "." + std::to_string (number) : std::string());
            out = ::open (copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);

            if (out < 0 && errno != EEXIST)
                break;
        }

        if (out < 0)
        {
            reason = errorText (errno);
            ::close (in);
            return {};
        }

        char buffer[1 << 16];
        bool copied = true;

        for (;;)
        {
            const auto got = ::read (in, buffer, sizeof (buffer));

            if (got == 0)
                break;

            if (got < 0 && errno == EINTR)
                continue;

            if (got < 0 || ! writeAll (out, buffer, (size_t) got))
            {
                copied = false;
                break;
            }
        }

        if (copied && ::fsync (out) != 0)
            copied = false;

        const auto error = errno;
        ::close (in);

        if (::close (out) != 0 && copied)
            copied = false;

        if (! copied)
        {
            reason = errorText (error);
            ::unlink (copy.c_str());
            return {};
        }

        return copy;
    }

    /// The process's file-creation mask, read without changing it (umask()
    /// would change it for a moment under every other thread).
    mode_t processUmask()
    {
        std::ifstream status ("/proc/self/status");

        for (std::string line; std::getline (status, line);)
            if (line.starts_with ("Umask:"))
                return (mode_t) std::stoul (line.substr (6), nullptr, 8);

        return 022;
    }

    /// The file as JUCE's properties file writes it (the same document, so
    /// JUCE reads it back unchanged).
    juce::String settingsDocument (juce::PropertySet& settings)
    {
        juce::XmlElement document ("PROPERTIES");
        const auto& properties = settings.getAllProperties();

        for (int i = 0; i < properties.size(); ++i)
        {
            auto* element = document.createNewChildElement ("VALUE");
            element->setAttribute ("name", properties.getAllKeys()[i]);

            // A value that is itself XML is stored as an element, as JUCE does.
            if (auto child = juce::parseXML (properties.getAllValues()[i]))
                element->addChildElement (child.release());
            else
                element->setAttribute ("val", properties.getAllValues()[i]);
        }

        return document.toString();
    }

    /// How every save of ours begins (the declaration and the start of the
    /// settings' element), whatever the settings.
    std::string savedOpening()
    {
        juce::PropertySet none;
        const auto empty = settingsDocument (none).toStdString();
        return empty.substr (0, empty.find ("<PROPERTIES") + std::strlen ("<PROPERTIES"));
    }

    /// The whole of a regular file; false with errno set when it cannot be
    /// read (also when it is no regular file: a pipe would never end).
    bool readRegularFile (const std::string& path, std::string& bytes)
    {
        const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);

        if (fd < 0)
            return false;

        struct stat info {};
        bool read = ::fstat (fd, &info) == 0;

        if (read && ! S_ISREG (info.st_mode))
        {
            errno = EINVAL;
            read = false;
        }

        if (read)
            bytes.reserve ((size_t) info.st_size);

        char buffer[1 << 16];

        while (read)
        {
            const auto got = ::read (fd, buffer, sizeof (buffer));

            if (got == 0)
                break;

            if (got < 0 && errno == EINTR)
                continue;

            if (got < 0)
                read = false;
            else
                bytes.append (buffer, (size_t) got);
        }

        const auto error = errno;
        ::close (fd);
        errno = error;
        return read;
    }
}

juce::String readSettingsText (const juce::String& text, juce::PropertySet& settings)
{
    // JUCE's reader is given only what it reads in time in proportion to
    // the text, and within its stack (no document type, among others).
    unsigned long long referenceCost = 0;

    if (const auto problem = settings_document::shapeProblem ({ text.toRawUTF8(), text.getNumBytesAsUTF8() }, referenceCost, true);
         ! problem.empty())
        return juce::String (problem);

    const auto document = juce::parseXMLIfTagMatches (text, "PROPERTIES");

    if (document == nullptr)
        return "not a settings file";

    juce::StringPairArray read;

    for (auto* element : document->getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = element->getStringAttribute ("name");

        if (name.isEmpty())
            continue;

        const auto value = element->getFirstChildElement() != nullptr
                               ? element->getFirstChildElement()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                               : element->getStringAttribute ("val");

        // A value that begins with a tag is read as XML again (JUCE reads the
        // audio set-up so, and every save looks whether a value is XML): it
        // must be fit for that too. Written again, an element can hold more
        // references than it did in the file (each character beyond ASCII
        // becomes one), and a value written as text can hold elements.
        if (value.trimStart().startsWithChar ('<'))
            if (const auto problem = settings_document::shapeProblem ({ value.toRawUTF8(), value.getNumBytesAsUTF8() }, referenceCost, false);
                 ! problem.empty())
                return "its setting \"" + name + "\" holds XML that cannot be read: " + juce::String (problem);

        read.set (name, value);
    }

    settings.getAllProperties().addArray (read);
    return {};
}

bool isReadableProcessorState (const juce::String& text)
{
    if (text.isEmpty())
        return true;

    // JUCE's form: the byte count, a dot, then six bits per character from
    // its own alphabet, exactly as many characters as the count needs. A
    // count that the characters do not carry is refused before JUCE would
    // allocate it.
    const auto dot = text.indexOfChar ('.');

    if (dot <= 0 || dot > 10 || ! text.substring (0, dot).containsOnly ("0123456789"))
        return false;

    const auto size = (size_t) text.substring (0, dot).getLargeIntValue();
    const auto characters = text.substring (dot + 1);

    if ((size_t) characters.length() != (size * 8 + 5) / 6
        || ! characters.containsOnly (".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"))
        return false;

    juce::MemoryBlock data;

    if (! data.fromBase64Encoding (text))
        return false;

    if (data.isEmpty())
        return true;

    if (! trel::plugin::isWellFormedValueTreeStream (data.getData(), data.getSize()))
        return false;

    const auto tree = juce::ValueTree::readFromData (data.getData(), data.getSize());
    return tree.isValid() && tree.hasType (trel::plugin::JUCEPluginBase<trel::plugin::GeneratedPlugin<Veltane>>::IDs().Trelvo);
}

SettingsStore::SettingsStore (juce::File settingsFile) : file (std::move (settingsFile)) {}

SettingsStore::~SettingsStore()
{
    if (claim >= 0)
        ::close (claim);
}

juce::File SettingsStore::getLockFile() const
{
    return juce::File (file.getFullPathName() + ".lock");
}

bool SettingsStore::claimOwnership()
{
    if (claim >= 0 || ! owner || ! lockFailure.isEmpty())
        return owner;

    // The claim is an exclusive lock on a file beside the settings, in the
    // user's own folder, so no other user can take it: held while the process
    // lives and let go by the kernel however it ends (kill -9 too). The lock
    // file itself holds nothing; the settings file is replaced by renaming at
    // every save, so it cannot carry the lock itself.
    // The folder may not exist yet at the very first start.
    file.getParentDirectory().createDirectory();
    const auto lockPath = getLockFile().getFullPathName().toStdString();
    int fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const auto openError = errno;

    // A lock file left without write permission still takes a lock.
    if (fd < 0 && openError == EACCES)
        fd = ::open (lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

    if (fd < 0)
    {
        // In a folder that this process may not write, no instance can
        // replace the file either (a save renames a new file into it): there
        // is nothing to guard, and the save says why it fails.
        if ((openError == EACCES || openError == EROFS)
             && ::access (std::filesystem::path (targetPath()).parent_path().c_str(), W_OK) != 0)
            return owner;

        lockFailure = openError == ELOOP ? juce::String ("it is a symbolic link") : errorText (openError);
        return owner;
    }

    if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
    {
        claim = fd;
        return owner;
    }

    const auto error = errno;
    ::close (fd);

    // Only a lock held elsewhere means another owner. Where the lock cannot
    // be taken at all (a file system without locks), this process writes the
    // file as a single instance would, and says that it is not guarded.
    if (error == EWOULDBLOCK)
        owner = false;
    else
        lockFailure = errorText (error);

    return owner;
}

std::string SettingsStore::targetPath() const
{
    namespace fs = std::filesystem;
    fs::path path = file.getFullPathName().toStdString();

    // Link after link, as far as the kernel itself follows them. A relative
    // link is taken from the folder that holds it, and the path is never
    // tidied up by hand: ".." after a linked folder is the kernel's to read.
    for (int links = 0; links < 40; ++links)
    {
        struct stat info {};

        if (::lstat (path.c_str(), &info) != 0 || ! S_ISLNK (info.st_mode))
            break;

        std::error_code error;
        const auto target = fs::read_symlink (path, error);

        if (error)
            break;

        path = target.is_absolute() ? target : path.parent_path() / target;
    }

    return path.string();
}

std::string SettingsStore::temporaryPrefix() const
{
    // A name that no one else gives a file: "." + the file's name + a mark of
    // ours, then the six letters or digits that mkstemp() makes unique.
    return "." + std::filesystem::path (targetPath()).filename().string() + ".veltane-save-";
}

void SettingsStore::removeLeftoversOfCutOffSaves (std::chrono::seconds olderThan) const
{
    namespace fs = std::filesystem;

    // What a save cut short (a kill, a crash, a power cut) left in the
    // folder where saves make their temporary files. A file goes only with
    // proof that a save of ours made it: the name, this user's regular file,
    // and its bytes, which are the opening of every save of ours or a part
    // of it (a save cut off as it began leaves fewer; nothing, even). A copy
    // the user made of the settings file has another name; a file of that
    // name with other content is someone else's.
    const auto prefix = temporaryPrefix();
    const auto opening = savedOpening();
    const auto folder = fs::path (targetPath()).parent_path();
    const auto latest = std::chrono::system_clock::to_time_t (std::chrono::system_clock::now() - olderThan);
    std::error_code error;

    for (const auto& entry : fs::directory_iterator (folder.empty() ? fs::path (".") : folder, error))
    {
        const auto path = entry.path();
        const auto name = path.filename().string();

        if (name.size() != prefix.size() + 6 || ! name.starts_with (prefix)
             || ! std::all_of (name.begin() + (std::ptrdiff_t) prefix.size(), name.end(),
                               [] (char c) { return std::isalnum ((unsigned char) c) != 0; }))
            continue;

        const int fd = ::open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

        if (fd < 0)
            continue;

        struct stat info {};
        std::string start (opening.size(), '\0');
        size_t got = 0;

        if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid() && info.st_mtime <= latest)
        {
            while (got < start.size())
            {
                const auto n = ::pread (fd, start.data() + got, start.size() - got, (off_t) got);

                if (n < 0 && errno == EINTR)
                    continue;

                if (n <= 0)
                    break;

                got += (size_t) n;
            }

            struct stat named {};

            // The whole opening, or all of the file and a part of it; and the
            // name still the file that was read.
            if (start.compare (0, got, opening, 0, got) == 0 && (got == opening.size() || (off_t) got == info.st_size)
                 && ::lstat (path.c_str(), &named) == 0 && named.st_ino == info.st_ino && named.st_dev == info.st_dev)
                ::unlink (path.c_str());
        }

        ::close (fd);
    }
}

std::unique_ptr<juce::PropertiesFile> SettingsStore::load (const juce::PropertiesFile::Options& options)
{
    // A properties object with no file: JUCE's own reader never sees the
    // file (it would decode what is refused here, and expand what it holds
    // without bound), and the object never writes one.
    auto inMemory = options;
    inMemory.doNotSave = true;
    inMemory.millisecondsBeforeSaving = -1;
    auto settings = std::make_unique<juce::PropertiesFile> (juce::File(), inMemory);

    // The lock's holder is the only instance that saves, so what is there
    // was left by a save that ended before its rename. Where nothing guards
    // the file, a second instance may be in the middle of a save: its
    // temporary file has a name only while that save writes it, so only
    // what has not been written for minutes goes. (Should a save take that
    // long, its rename fails and says so, and the next one tries again.)
    if (claim >= 0)
        removeLeftoversOfCutOffSaves (std::chrono::seconds (0));
    else if (owner && ! isGuarded())
        removeLeftoversOfCutOffSaves (unguardedLeftoverAge);

    const auto path = file.getFullPathName().toStdString();
    struct stat info {};

    // No file, or an empty one, holds nothing to lose; what is not a file is
    // reported when it cannot be written.
    if (::stat (path.c_str(), &info) != 0 || ! S_ISREG (info.st_mode) || info.st_size == 0)
        return settings;

    juce::String what;
    std::string bytes;

    if (! readRegularFile (path, bytes))
        what = errorText (errno);
    else if (bytes.size() > (size_t) std::numeric_limits<int>::max())
        what = "not a settings file";
    else
        what = readSettingsText (juce::String::createStringFromData (bytes.data(), (int) bytes.size()), *settings);

    bytes = {};

    if (what.isEmpty() && ! isReadableProcessorState (settings->getValue ("filterState")))
        what = "its processor state cannot be read";

    if (what.isEmpty())
        return settings;

    // The processor starts from its defaults: the state never reaches it.
    settings->removeValue ("filterState");

    // A file the user made read-only is never replaced (saving says so), so
    // it needs no copy, and each start would make another. Nor is the file of
    // another process, which keeps it as it sees fit.
    if ((info.st_mode & S_IWUSR) == 0 || ! owner)
    {
        printLine ("could not read the settings file " + file.getFullPathName() + " (" + what
                   + "); starting with default settings");
        return settings;
    }

    juce::String reason;
    const auto copy = copyAside (path, info.st_mode, reason);

    if (copy.empty())
    {
        // Without a copy the file must stay as it is.
        mayReplace = false;
        printLine ("could not read the settings file " + file.getFullPathName() + " (" + what
                   + "); starting with default settings; it could not be copied (" + reason
                   + "), so it is left as it is and no settings will be saved");
        return settings;
    }

    printLine ("could not read the settings file " + file.getFullPathName() + " (" + what
               + "); starting with default settings; the file is kept as " + juce::String (copy));

    // Replaced at once by what could be read, so that the next start finds
    // a file it reads, however this one ends.
    if (save (*settings))
        settings->setNeedsToBeSaved (false);

    return settings;
}

bool SettingsStore::fail (const juce::String& reason)
{
    if (reason != lastFailure)
        printLine ("cannot save the settings to " + file.getFullPathName() + ": " + reason);

    lastFailure = reason;
    return false;
}

bool SettingsStore::save (juce::PropertySet& settings)
{
    namespace fs = std::filesystem;

    if (! owner)
        return false;

    if (! mayReplace)
        return fail ("the file could not be read and no copy of it could be kept");

    // A link stays a link: what it leads to is replaced (and checked: stat
    // follows it).
    const auto path = file.getFullPathName().toStdString();
    const auto target = targetPath();
    const auto folder = fs::path (target).parent_path();
    mode_t mode = 0666 & ~processUmask();

    struct stat info {};

    if (::stat (path.c_str(), &info) == 0)
    {
        if (S_ISDIR (info.st_mode))
            return fail ("it is a directory");

        if (! S_ISREG (info.st_mode))
            return fail ("it is not a regular file");

        // A file the user made read-only stays as it is (also for root, whom
        // the permission itself would not stop).
        if ((info.st_mode & S_IWUSR) == 0)
            return fail ("the file is read-only");

        if (::access (path.c_str(), W_OK) != 0)
            return fail (errorText (errno));

        mode = info.st_mode & 07777;
    }
    else if (errno != ENOENT)
    {
        return fail (errorText (errno));
    }

    // The settings file's own folder is made; one that a link leads to is
    // not (it may be on a disk that is not there now).
    std::error_code error;
    fs::create_directories (fs::path (path).parent_path(), error);

    if (error)
        return fail (juce::String (error.message()));

    const auto text = settingsDocument (settings).toStdString();
    auto temporary = (folder / (temporaryPrefix() + "XXXXXX")).string();
    const int fd = ::mkstemp (temporary.data());

    if (fd < 0)
        return fail (errorText (errno));

    bool written = writeAll (fd, text.data(), text.size()) && ::fchmod (fd, mode) == 0 && ::fsync (fd) == 0;
    auto lastError = errno;

    if (::close (fd) != 0 && written)
    {
        written = false;
        lastError = errno;
    }

    if (! written || ::rename (temporary.c_str(), target.c_str()) != 0)
    {
        if (written)
            lastError = errno;

        ::unlink (temporary.c_str());
        return fail (errorText (lastError));
    }

    // The rename itself reaches the disk with the folder.
    if (const int folderFd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0)
    {
        ::fsync (folderFd);
        ::close (folderFd);
    }

    lastFailure = {};
    return true;
}

} // namespace veltane
