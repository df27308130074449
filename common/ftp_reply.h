// FTP reply codes the terminals' client and the desktop's FTP session act
// on, and the builder explains.  The first digit tells the kind of reply: 1
// the action has begun, 2 it is done, 3 the server waits for more, 4 and 5
// the command was refused.
#pragma once

namespace common::ftp_reply {

constexpr int kDataConnectionOpen = 125;     // already open: the transfer starts
constexpr int kOpeningDataConnection = 150;  // the transfer starts on a new one
constexpr int kCommandOk = 200;
constexpr int kFileStatus = 213;                // SIZE's answer
constexpr int kServiceReady = 220;              // the greeting
constexpr int kClosingControlConnection = 221;  // QUIT's answer
constexpr int kTransferComplete = 226;          // and the data connection closed
constexpr int kEnteringPassiveMode = 227;
constexpr int kLoggedIn = 230;
constexpr int kSecurityExchangeDone = 234;  // AUTH accepted
constexpr int kFileActionDone = 250;
constexpr int kNeedPassword = 331;
constexpr int kNeedAccount = 332;
constexpr int kPendingFurtherInformation = 350;  // REST accepted
constexpr int kFirstRefusal = 400;               // every code from here on refuses
constexpr int kCannotOpenDataConnection = 425;
constexpr int kFileBusy = 450;     // not taken for now: the file is busy
constexpr int kSyntaxError = 500;  // a command the server does not know
constexpr int kCommandNotImplemented = 502;
constexpr int kParameterNotImplemented = 504;
constexpr int kFileUnavailable = 550;  // not taken: no such file, or no access

}  // namespace common::ftp_reply
