// Simulated Tarvel-K programmer unit on a loopback address, for tests and for
// trying the control by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_unit.h"

namespace {

// Goes to stdout with exit code 0 for --help, and to stderr behind the error for an unknown option
// or argument.
const char kUsage[] =
    "usage: tvk_sim [options]\n"
    "  --address A      loopback address to listen on (127.0.0.0/8 only; default 127.0.0.1)\n"
    "  --port N         TCP port (0 picks a free one; default 8678)\n"
    "  --password T     the unit's password (default 1A2B3C4D)\n"
    "  --version T      firmware version text (default TVK-1007-22A, with the token's\n"
    "                   model letter in place of K: TVN-1007-22A for TV-NU)\n"
    "  --protocol T     protocol version text (default PVer-1.1; none: unknown request)\n"
    "  --token T        model token (default TV-KAPA)\n"
    "  --fault NAME=KIND  fault switch for a command or \"all\"; repeatable\n"
    "  --libver V       device library format: 3, 2, 1 (VER3.0, VER2.0, VER1.0; default 3)\n"
    "                   or unk (LIBVER_REQUEST unknown; records in the VER1.0 layout)\n"
    "  --device N       selected device reported by SELECTED_DEVICE_REQUEST (default 0;\n"
    "                   may be negative); DEVICE_SELECT changes it\n"
    "  --select-delay-ms N  pause before answering DEVICE_SELECT (default 0)\n"
    "  --script CMD=STEPS  status steps a start command (IDCHECK, ERASE, BLANK, PROGRAM,\n"
    "                   VERIFY, READ, AUTO, CHECKSUM_CRC) plays, one per STATUS_REQUEST:\n"
    "                   \"RESULT,PRO,GANG;...\", e.g. PROGRAM=RUN,10,FFFF;OK,100,FFFE; the last\n"
    "                   step repeats; without a script a command ends OK,100,FFFF at once;\n"
    "                   BREAK stops the script (status FAIL, GANG 0); repeatable\n"
    "  --buffer-info SIZE,CHECKSUM,CRC  hexadecimal values of BUFFER_INFO_REQUEST, kept\n"
    "                   whatever is downloaded (default: 0,0000,0000 until a download,\n"
    "                   then the size it took and the checksum and CRC of those data over\n"
    "                   the selected device's range, as the control sums a buffer without\n"
    "                   an image header)\n"
    "  --adapters LIST  counters of ADAPTER_CHECK, sockets from 1, comma separated:\n"
    "                   PASS:FAIL or -1 (no adapter); sockets not named 0:0\n"
    "  --sector-file FILE  write each sector block received after SET_SECTOR to FILE\n"
    "  --data-save WORD  result word of the DATA_SAVE reply to a sector block or a good\n"
    "                   download (default OK; silent: no reply)\n"
    "  --download-size N  SIZE answered to DATA_DOWNLOAD, NEW_DATA_DOWNLOAD, ZDAT_DOWNLOAD and\n"
    "                   NEW_ZDAT_DOWNLOAD (default -1: the SIZE asked); the unit then takes\n"
    "                   exactly that many bytes, or 65,536-byte blocks up to the end of the\n"
    "                   zlib stream (the rest of the last block is padding), and answers\n"
    "                   DATA_SAVE (FAIL when the sizes or sums differ or the stream is\n"
    "                   broken); a download request before the first data byte is answered\n"
    "                   again and its SIZE taken instead\n"
    "  --check-sums on|off  compare CHECKSUM and CRC of the NEW_ downloads with the data's\n"
    "                   16-bit byte sum and the low 16 bits of the buffer CRC (default off)\n"
    "  --data-file FILE  each download's data (inflated) replaces FILE\n"
    "  --zdata-file FILE  each compressed download's blocks, as received, replace FILE\n"
    "  --sums on|off    crc32 and byte sum of the downloads (default on; off for speed)\n"
    "  --upload-file FILE  data of DATA_UPLOAD and ZDAT_UPLOAD (default: byte i is\n"
    "                   (i * 7 + 3) & 0xFF); zeros past the file's end\n"
    "  --upload-size N  SIZE answered to an upload (default -1: the SIZE asked, cut to the\n"
    "                   upload file's size); the unit sends that many bytes (compressed:\n"
    "                   deflated at level 1, in 65,536-byte blocks, the last padded with\n"
    "                   zeros), then reads the control's DATA_SAVE reply\n"
    "  --rate N         data bytes per second in either direction (default 0: unlimited)\n"
    "  --stall-after N  after N data bytes of a transfer the unit stops moving data but\n"
    "                   keeps the connection until the switch changes (default -1: never)\n"
    "  --close-after N  after N data bytes of a transfer the unit closes the connection\n"
    "                   (default -1: never)\n"
    "  --update-dir DIR  the file of each UPDATE (exactly SIZE bytes after the reply)\n"
    "                   replaces DIR/PATH; the unit then answers FILE_SAVE with the\n"
    "                   --data-save word (FAIL when refused or not stored)\n"
    "  --refuse-file NAME  answer FILE_SAVE FAIL to the UPDATE of PATH NAME (not stored)\n"
    "  --file-save-delay-ms N  pause before each FILE_SAVE reply (default 0)\n"
    "  --restart-delay-ms N  after answering RESTART the unit closes the connection and\n"
    "                   refuses connections for N ms, then listens on the same port\n"
    "                   again (default 0; -1: it never comes back)\n"
    "  --record FILE    append every received frame to FILE, one a line, and after each\n"
    "                   transfer a line \"#download KIND size=N received=M crc32=X sum=X\n"
    "                   checksum=T crc=T result=WORD\" or \"#upload KIND size=N sent=M\n"
    "                   save=WORD\", after each UPDATE \"#update PATH size=N received=M\n"
    "                   crc32=X result=WORD\" (CLOSED: the connection ended first; none:\n"
    "                   no reply), and \"#quiet peer=ADDRESS:PORT read=N sent=N\" when the\n"
    "                   unit sends nothing more on a connection (silent, stalled) until\n"
    "                   the peer sends again: N the bytes it had read and sent there\n"
    "  --echo           print \"rx <frame>\" lines on stdout\n"
    "  --log-stderr     log frames and faults on stderr\n"
    "  --no-stdin       run until killed (default: exit when stdin closes)\n"
    "Fault kinds: ok fail busy unk unkbusy format split silent close oversize pad:N nondigit short\n"
    "  and, for the list requests (DEVICE_, MANUFACTURER_, ADAPTER_, PACKAGE_,\n"
    "  PININFO_LIST_REQUEST): dribble (records in writes of 37 bytes, 1 ms apart),\n"
    "  stall (first half of the records, then silence), overcount (count one above\n"
    "  the records sent, then silence); late:MS (the reply at once, the bytes behind\n"
    "  it, a list or the adapter block, MS ms later); held (as late, the bytes going out\n"
    "  at the control line \"release\")\n"
    "Control lines on stdin: \"set NAME=KIND ...\", \"clear\"; each answered \"ok <line>\" or\n"
    "\"error <text>\" on stdout. \"set\" also takes libver=V, device=N,\n"
    "select-delay-ms=N, select-hold=on|off, script=CMD=STEPS, buffer-info=SIZE,CHECKSUM,CRC,\n"
    "adapters=LIST "
    "and the transfer switches download-size=N, check-sums=on|off, data-file=FILE, zdata-file=FILE, sums=on|off,\n"
    "upload-file=FILE, upload-size=N, rate=N, stall-after=N, close-after=N,\n"
    "refuse-file=NAME (empty: none), restart-delay-ms=N, file-save-delay-ms=N (\"clear\"\n"
    "leaves these; a changed switch applies at once, \"set stall-after=-1\" resumes a\n"
    "stalled transfer). On start the program prints \"listening <port>\".\n";

// Returns main's exit code, so a start that cannot go on is one "return Fail(...)". Code 2 marks a
// failed start; a listener lost later ends the process with 1.
int Fail(const std::string& text) {
    std::fprintf(stderr, "tvk_sim: %s\n", text.c_str());
    return 2;
}

}  // namespace

// Reads the options, checks the address, then builds the output and the unit and opens the
// listener, in that order, since each step uses the one before. After that the acceptor thread
// takes connections while this thread answers control lines until stdin ends.
int main(int argc, char** argv) {
    tvksim::Settings settings;
    bool versionGiven = false;
    std::string address = "127.0.0.1";
    long port = 8678;
    bool watchStdin = true;
    std::vector<std::string> faults;
    // Kept back, like the faults, until the unit exists: its constructor needs the finished
    // settings, and the unit itself checks these texts.
    std::vector<std::string> options;  // library settings, "name=value"

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Takes the argument behind the current option and moves i on, so the loop does not read
        // the value as an option of its own. False at the end of the command line.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (opt == "--echo") {
            settings.echo = true;
        } else if (opt == "--log-stderr") {
            settings.logStderr = true;
        } else if (opt == "--no-stdin") {
            watchStdin = false;
        } else if (!value(v)) {
            // Switches without a value have to be tested above this branch; every branch below it
            // finds v filled. A last word without "--" cannot be waiting for a value and is
            // reported as unknown.
            return Fail(opt.rfind("--", 0) == 0 ? "option " + opt + " needs a value"
                                                : "unknown argument \"" + opt + "\"\n" + kUsage);
        } else if (opt == "--address") {
            address = v;
        } else if (opt == "--port") {
            char* end = nullptr;
            errno = 0;
            port = std::strtol(v.c_str(), &end, 10);
            // strtol alone would accept too much: *end catches "80x", the empty check catches "",
            // and errno catches a number too large for long. Port 0 passes and lets the system
            // choose.
            if (v.empty() || *end || errno || port < 0 || port > 65535) return Fail("bad port \"" + v + "\"");
        } else if (opt == "--password") {
            settings.password = v;
        } else if (opt == "--version") {
            settings.version = v;
            // Stops the step after the loop from deriving a version from the token, whichever of
            // the two options comes first.
            versionGiven = true;
        } else if (opt == "--protocol") {
            settings.protocol = v;
        } else if (opt == "--token") {
            settings.token = v;
        } else if (opt == "--fault") {
            faults.push_back(v);
        } else if (opt == "--libver" || opt == "--device" || opt == "--select-delay-ms" || opt == "--script" ||
                   opt == "--buffer-info" || opt == "--download-size" || opt == "--check-sums" ||
                   opt == "--upload-file" || opt == "--upload-size" || opt == "--rate" || opt == "--stall-after" ||
                   opt == "--close-after" || opt == "--data-file" || opt == "--zdata-file" || opt == "--sums" ||
                   opt == "--refuse-file" || opt == "--restart-delay-ms" || opt == "--file-save-delay-ms" ||
                   opt == "--adapters") {
            // The name loses its dashes and is joined to the value: "--rate 1000" becomes
            // "rate=1000". A script keeps its own equals sign, as in "script=PROGRAM=OK,100,FFFF",
            // so the first one ends the name.
            options.push_back(opt.substr(2) + "=" + v);
        } else if (opt == "--sector-file") {
            settings.sectorPath = v;
        } else if (opt == "--update-dir") {
            settings.updateDir = v;
        } else if (opt == "--data-save") {
            settings.dataSave = v;
        } else if (opt == "--record") {
            settings.recordPath = v;
        } else {
            return Fail("unknown option " + opt + "\n" + kUsage);
        }
    }

    // The firmware identifier names the token's model, as a real unit's does.
    if (!versionGiven && settings.token.size() > 3 && settings.token.compare(0, 3, "TV-") == 0)
        settings.version = "TV" + settings.token.substr(3, 1) + "-1007-22A";

    // Network safety: this program never listens outside the loopback net.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Takes numeric IPv4 addresses alone; a name such as "localhost" is refused rather than looked
    // up.
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        return Fail("bad address \"" + address + "\"");
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        return Fail("refusing address " + address + ": only 127.0.0.0/8 is allowed");

    // Writing to a connection the peer has closed then fails with EPIPE; by default the signal
    // would end the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    tvksim::Output out(settings);
    if (!out.ok()) return Fail("cannot open record file " + settings.recordPath);

    // The listening socket; a restart closes it and opens it again on the
    // same port once the unit is back.
    struct Listener {
        // Guards the fields below, which the restart callback and the acceptor thread share.
        std::mutex mutex;
        // -1 while the unit is away, so a restart in that time has nothing to shut down.
        int fd = -1;
        // A request from the callback to the acceptor, which clears it when it takes the unit
        // down.
        bool restarting = false;
        // Belongs to the latest restart; a second one before the acceptor looks replaces the first
        // one's delay.
        int awayMs = 0;
    } listener;
    // The flag is set before the shutdown and under the same lock, so an acceptor woken by the
    // failing accept finds the reason. The descriptor is not closed here: the acceptor may still
    // be using it, and its number could go to another connection. Connections already accepted are
    // not touched, so the RESTART reply can still go out.
    auto restart = [&listener](int delayMs) {
        std::lock_guard lock(listener.mutex);
        listener.restarting = true;
        listener.awayMs = delayMs;
        // Wakes the acceptor; connections are refused from here on.
        if (listener.fd >= 0) ::shutdown(listener.fd, SHUT_RDWR);
    };
    tvksim::Unit unit(settings, out, restart);
    // Faults and options are in place before the listener opens, so the first connection already
    // meets them.
    for (const auto& f : faults)
        if (auto err = unit.SetFault(f); !err.empty()) return Fail(err);
    for (const auto& o : options)
        if (auto err = unit.SetOption(o); !err.empty()) return Fail(err);

    // Gives a listening descriptor, or -1 with errno telling why. It reads addr through a
    // reference, so a call after a restart binds whatever port addr holds by then.
    auto openListener = [&addr]() -> int {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // With SO_REUSEADDR the port can be bound again while old connections on it linger in
        // TIME_WAIT, as they may after a restart.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
            // close may change errno, and the callers report the reason bind or listen gave.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    };
    // Needs no lock: neither the acceptor nor any connection that could ask for a restart exists
    // yet.
    listener.fd = openListener();
    if (listener.fd < 0)
        return Fail("listen " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    // Writes the port really bound into addr. With --port 0 both the line printed next and the
    // listener reopened after a restart depend on it; without this a restart would pick another
    // port.
    socklen_t len = sizeof addr;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Printed once the socket listens, so a harness that waits for this line can connect at once.
    out.Line("listening " + std::to_string(ntohs(addr.sin_port)));

    std::thread acceptor([&] {
        // 500 tries 10 ms apart keep trying for about five seconds before the process gives up on
        // the port.
        constexpr int kRebindTries = 500;
        constexpr auto kRebindPause = std::chrono::milliseconds(10);
        for (;;) {
            int lfd;
            {
                // The lock covers just the copy. Held across the blocking accept, it would keep a
                // restart from ever getting in to wake this thread.
                std::lock_guard lock(listener.mutex);
                lfd = listener.fd;
            }
            const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Each connection gets its own detached thread, so a stalled one does not hold up
                // the next. fd is copied because it ends with this pass; unit is a reference and
                // has to live until the process ends.
                std::thread([&unit, fd] { unit.Serve(fd); }).detach();
                continue;
            }
            // A signal, or a peer that left before it was accepted, says nothing against the
            // listener.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            const int acceptError = errno;
            // Tells a listener shut down by a restart from one that really failed.
            bool down = false;
            // Each pass serves one restart request and then looks again, because connections still
            // open can send another RESTART during the pause. A 200 ms restart followed by a 300
            // ms one near its end keeps the unit away for almost 500 ms.
            for (;;) {
                int awayMs;
                {
                    std::lock_guard lock(listener.mutex);
                    if (!listener.restarting) break;
                    down = true;
                    // Cleared before the pause, so that a flag found set afterwards means a new
                    // restart.
                    listener.restarting = false;
                    awayMs = listener.awayMs;
                    // Here the descriptor is out of use, as accept has returned. Later passes find
                    // -1 and have nothing to close.
                    if (listener.fd >= 0) ::close(listener.fd);
                    listener.fd = -1;
                }
                if (awayMs < 0) {
                    out.Log("restarted; not coming back");
                    // Sleeps on instead of returning: with --no-stdin, main waits for this thread
                    // and would end the program, cutting off connections that are still open.
                    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                }
                // Outside the lock, so a restart in the meantime can leave its request without
                // waiting for the pause to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(awayMs));
            }
            if (!down) {
                out.Log(std::string("accept: ") + std::strerror(acceptError));
                // Ends the whole process, as the main thread may be blocked reading stdin.
                // Returning would end this thread alone and leave a program that takes no
                // connections.
                std::_Exit(1);
            }
            int again = -1;
            for (int i = 0; i < kRebindTries && again < 0; ++i) {
                // Opened without the lock, since the tries may take seconds.
                again = openListener();
                if (again < 0) std::this_thread::sleep_for(kRebindPause);
            }
            if (again < 0) {
                out.Log(std::string("listen again: ") + std::strerror(errno));
                std::_Exit(1);
            }
            // Storing the descriptor and checking the flag under one lock leaves no gap. A restart
            // before this point found fd at -1 and left its flag for the check below; one after it
            // shuts the new socket down itself.
            std::lock_guard lock(listener.mutex);
            listener.fd = again;
            // A restart that came while the unit was away: go down again.
            if (listener.restarting) ::shutdown(again, SHUT_RDWR);
            out.Log("back, listening again");
        }
    });

    if (!watchStdin) {
        // The acceptor's loop does not return, so this waits until the process is killed or a
        // failed listener ends it.
        acceptor.join();
        return 0;
    }
    // A harness that dies closes our stdin; leave with it.
    for (std::string line; std::getline(std::cin, line);) {
        // An empty text means the line was taken. The answer repeats the line, so "clear" gives
        // "ok clear" and a harness can match the two.
        const std::string err = unit.Control(line);
        out.Line(err.empty() ? "ok " + line : "error " + err);
    }
    // _Exit does not flush stdio buffers, so answers still waiting there would be lost.
    std::fflush(stdout);
    // Returning from main would destroy the acceptor thread while it is joinable, which calls
    // std::terminate, and would pull unit and listener away from threads still using them.
    std::_Exit(0);
}
