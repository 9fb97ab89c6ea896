// Runs the simulated programmer unit (tvk_sim) as a child process for a test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tvtest {

// For LinkTimings::unitQuiet: true when a running SimUnit said it went quiet
// on the connection of fd (its "#quiet" record line) and no byte moved there
// since: the unit read all the control sent, the control all the unit sent.
// A receive that waits on such a unit times out then, not on the clock.
bool UnitWentQuiet(int fd);

// For SendTimings::unitStalled: true while a running SimUnit's last word on
// the connection of fd is that it takes no more data ("#stalled", not yet
// "#moving" again).
bool UnitStoppedTaking(int fd);

class SimUnit {
public:
    // Starts the program at simPath (usually TARVEL_BIN_DIR "/tvk_sim") on
    // 127.0.0.1 with a free port and a record file of its own; args come after
    // those defaults, so they may override them. Waits for "listening <port>".
    // The unit's address and port stay held from here until the SimUnit is
    // destroyed: while the program is away in a restart and after Stop, no
    // other socket is given them and connections to them are refused; a
    // SimUnit started meanwhile with that address and port (the same unit
    // switched on again) takes them over.
    explicit SimUnit(const std::string& simPath, const std::vector<std::string>& args = {});
    // Any simulator program that prints "listening VALUE" when ready (such as
    // tvusb_sim): started with exactly these arguments.
    struct ExactArgs {};
    SimUnit(const std::string& simPath, const std::vector<std::string>& args, ExactArgs);
    ~SimUnit();
    SimUnit(const SimUnit&) = delete;
    SimUnit& operator=(const SimUnit&) = delete;

    bool started() const { return !listening_.empty(); }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What the program printed after "listening ".
    const std::string& listening() const { return listening_; }
    const std::string& recordPath() const { return recordPath_; }

    // One control line to the unit's stdin ("set IDCHECK=busy", "clear");
    // true once the unit has taken it, false when it refused it or did not answer.
    bool Send(const std::string& controlLine);

    // Every frame the unit has received so far, as received, in order.
    std::vector<std::string> ReceivedFrames() const;
    // The record lines that start with prefix ("#download", "#upload"), once
    // there are at least count of them or timeoutMs has passed. The unit
    // writes an upload's line after it has read the control's DATA_SAVE.
    std::vector<std::string> WaitForRecords(const std::string& prefix, size_t count = 1,
                                            int timeoutMs = 5000) const;

    // Closes the unit's stdin, waits up to graceMs for it to leave, then kills
    // it. Returns its exit code, or -1 when it had to be killed or died of a
    // signal. Later calls return the same value.
    int Stop(int graceMs = 500);

private:
    void Start(const std::string& simPath, std::vector<std::string> argv);
    // Binds the address and port that argv gives the program, and gives it
    // the port bound when argv asks for any free one.
    void HoldPort(std::vector<std::string>& argv);
    bool ReadLine(std::string& line, int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1;   // the unit's stdin
    int out_ = -1;  // the unit's stdout
    int port_ = 0;
    int held_ = -1;  // bound to the unit's address and port
    std::string listening_;
    int status_ = -1;
    std::string pending_;  // stdout bytes read past the last line
    std::string recordPath_;
};

}  // namespace tvtest
