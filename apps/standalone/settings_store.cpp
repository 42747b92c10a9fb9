#include "apps/standalone/settings_store.h"

#include "plugin/generated_plugin.h"
#include "plugin/veltane_patch.h"
#include "plugin/value_tree_stream_check.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

bool SettingsStore::claimOwnership()
{
    if (claim >= 0 || ! owner)
        return owner;

    // The claim is an exclusive lock on a file beside the settings, in the
    // user's own folder, so no other user can take it: held while the process
    // lives and let go by the kernel however it ends (kill -9 too). The lock
    // file itself holds nothing; the settings file is replaced by renaming at
    // every save, so it cannot carry the lock itself.
    // The folder may not exist yet at the very first start.
    file.getParentDirectory().createDirectory();
    const auto lockPath = file.getFullPathName().toStdString() + ".lock";
    const int fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

    if (fd < 0)
        return owner;

    if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
    {
        claim = fd;
        return owner;
    }

    const auto error = errno;
    ::close (fd);

    // Only a lock held elsewhere means another owner; where the claim cannot
    // be made at all, this process writes the file as it always did.
    if (error == EWOULDBLOCK)
        owner = false;

    return owner;
}

void SettingsStore::keepUnreadableFile (juce::PropertySet& settings)
{
    const auto path = file.getFullPathName().toStdString();
    struct stat info {};

    // No file, or an empty one, holds nothing to lose; what is not a file is
    // reported when it cannot be written.
    if (::stat (path.c_str(), &info) != 0 || ! S_ISREG (info.st_mode) || info.st_size == 0)
        return;

    juce::String what;

    if (::access (path.c_str(), R_OK) != 0)
    {
        what = errorText (errno);
    }
    else
    {
        // The settings as JUCE loaded them, when they come from this file (a
        // large file is not read twice); else read here.
        auto* given = dynamic_cast<juce::PropertiesFile*> (&settings);
        std::unique_ptr<juce::PropertiesFile> own;

        if (given == nullptr || given->getFile() != file)
        {
            juce::PropertiesFile::Options readOnly;
            readOnly.doNotSave = true;
            readOnly.millisecondsBeforeSaving = -1;
            own = std::make_unique<juce::PropertiesFile> (file, readOnly);
            given = own.get();
        }

        if (! given->isValidFile())
            what = "not a settings file";
        else if (! isReadableProcessorState (given->getValue ("filterState")))
            what = "its processor state cannot be read";
    }

    if (what.isEmpty())
        return;

    // The processor starts from its defaults, and JUCE never decodes the state.
    settings.removeValue ("filterState");

    // A file the user made read-only is never replaced (saving says so), so
    // it needs no copy, and each start would make another. Nor is the file of
    // another process, which keeps it as it sees fit.
    if ((info.st_mode & S_IWUSR) == 0 || ! owner)
    {
        printLine ("could not read the settings file " + file.getFullPathName() + " (" + what
                   + "); starting with default settings");
        return;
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
        return;
    }

    printLine ("could not read the settings file " + file.getFullPathName() + " (" + what
               + "); starting with default settings; the file is kept as " + juce::String (copy));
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

    const auto path = file.getFullPathName().toStdString();
    const auto folder = fs::path (path).parent_path();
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

    std::error_code error;
    fs::create_directories (folder, error);

    if (error)
        return fail (juce::String (error.message()));

    const auto text = settingsDocument (settings).toStdString();
    auto temporary = (folder / ("." + fs::path (path).filename().string() + ".XXXXXX")).string();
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

    if (! written || ::rename (temporary.c_str(), path.c_str()) != 0)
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
