// The dispatch members that the host binds, one list per model control:
// DISPID, member name, result type, then each parameter's type and name
// (types are platform::AType names). The wrapper methods and the wrappers'
// member tables are both made from these lists.
//
// Each list takes five macros, one per parameter count (M0 to M4).
#pragma once

// Tables the members through which the host calls each of the five model controls, as lists that
// apply a macro handed in by the user. An entry picks its macro by parameter count, M0 for none up
// to M4 for four, so one list can yield methods in one expansion and table rows in another. Under
// OLE Automation a call names its member by DISPID, so a number has to match the control's own:
// gaps stay open and entries are not renumbered. The same member can have another DISPID, width or
// parameter list in another model, so check an entry before copying it across.
#define TARVEL_Z_MEMBERS(M0, M1, M2, M3, M4) \
    M0(1, FindTVZ, I2) \
    M0(2, ClearBuffer, Bool) \
    M0(3, UploadLibrary, Bool) \
    M0(4, DownloadData, Bool) \
    M0(5, BufferEdit, Void) \
    M1(6, ChecksumCRC, Bool, I2Ref, nType) \
    M0(7, ChecksumCRCTVZ, Bool) \
    M0(8, ChecksumCRCGUI, Bool) \
    M0(9, SetupEEPROM, Void) \
    M0(10, Erase, Bool) \
    M0(11, Blank, Bool) \
    M0(12, Program, Bool) \
    M0(13, Verify, Bool) \
    M0(14, Read, Bool) \
    M0(15, Auto, Bool) \
    M0(16, PrintDeviceInfo, Void) \
    M0(17, USBBreak, Void) \
    M0(18, GetUSBDeviceCount, I2) \
    M1(19, GetUSBDeviceSerialNum, I2, I2, nUSBDevice) \
    M0(20, GetFindUSBDevice, Bool) \
    M0(21, SetConfig, Void) \
    M0(22, UploadData, Bool) \
    M1(23, SetBreak, Void, Bool, bBreak) \
    M0(24, GetBufferSize, Cy) \
    M0(25, GetSelectDevice, I4) \
    M1(26, GetUSBDeviceGangStatus, I2, I2, nUSBDevice) \
    M1(27, GetUSBDeviceStartGangStatus, I2, I2, nUSBDevice) \
    M1(28, SelectDevice, Bool, BstrRef, strFindDevice) \
    M2(29, InitTVZ, Void, I2, nSerial, I4, nDevice) \
    M0(30, GetDeviceName, Bstr) \
    M0(31, GetManufacture, Bstr) \
    M0(32, GetAdapterName, Bstr) \
    M0(33, GetCRCSumGUI, Bstr) \
    M0(34, GetCheckSumGUI, Bstr) \
    M0(35, GetCRCSumTVZ, Bstr) \
    M0(36, SetHeader, Void) \
    M0(37, IDCheck, Bool) \
    M0(38, ReadDevice, Bool) \
    M0(39, SetAutoMode, Bool) \
    M0(40, SetComMode, Bool) \
    M4(41, DownloadFW, Bool, BstrRef, szFolder, Bool, bStartBoot, Bool, bDebugBoot, Bool, bCalibration) \
    M0(42, GetBreak, Bool) \
    M0(45, GetClearFileLoad, Bool) \
    M1(46, SetClearFileLoad, Void, Bool, bClear) \
    M0(47, GetClearSelectDevice, Bool) \
    M1(48, SetClearSelectDevice, Void, Bool, bClear) \
    M0(49, GetChecksumFileLoad, Bool) \
    M1(50, SetChecksumFileLoad, Void, Bool, bChecksum) \
    M0(51, GetCRCSumFileLoad, Bool) \
    M1(52, SetCRCSumFileLoad, Void, Bool, bCRCSum) \
    M0(61, GetSerialNO, I2) \
    M0(63, GetCheckSumTVZ, Bstr) \
    M0(64, GetSMHeader, Bool) \
    M0(65, GetSHModel, Bstr) \
    M0(66, GetSHCountry, Bstr) \
    M0(67, GetSHCustomer, Bstr) \
    M0(68, GetSHDate, Bstr) \
    M0(69, GetSHManager, Bstr) \
    M0(70, GetSHVersion, Bstr) \
    M0(71, GetSHCheckSum, Bstr) \
    M0(72, GetSHCRCSum, Bstr) \
    M0(73, GetSHProductNo, Bstr) \
    M0(74, GetSHMemory, Bstr) \
    M0(75, GetSHSecCode, Bstr) \
    M0(76, GetSHEtc, Bstr) \
    M0(95, GetBinaryFileType, Bstr) \
    M0(96, GetIntelFileType, Bstr) \
    M0(97, GetMotorolaFileType, Bstr) \
    M0(98, GetTektronixFileType, Bstr) \
    M0(99, GetASCIIFileType, Bstr) \
    M0(100, GetBlueCoreFileType, Bstr) \
    M0(101, GetJedecFileType, Bstr) \
    M0(102, GetPofFileType, Bstr) \
    M0(103, GetPrgFileType, Bstr) \
    M1(104, SetBinaryFileType, Void, Bstr, szFileType) \
    M1(105, SetIntelFileType, Void, Bstr, szFileType) \
    M1(106, SetMotorolaFileType, Void, Bstr, szFileType) \
    M1(107, SetTektronixFileType, Void, Bstr, szFileType) \
    M1(108, SetASCIIFileType, Void, Bstr, szFileType) \
    M1(109, SetBlueCoreFileType, Void, Bstr, szFileType) \
    M1(110, SetJedecFileType, Void, Bstr, szFileType) \
    M1(111, SetPofFileType, Void, Bstr, szFileType) \
    M1(112, SetPrgFileType, Void, Bstr, szFileType) \
    M1(113, SerialConfigEnable, Void, Bool, bEnable) \
    M1(114, FileOpen, Bool, BstrRef, szFilePath) \
    M0(115, FileSave, Bool) \
    M1(118, SetOverSizeFileLoad, Void, Bool, bOverSize) \
    M0(119, GetOverSizeFileLoad, Bool) \
    M0(120, GetFlushMMF, Bool) \
    M1(121, SetFlushMMF, Void, Bool, bFlushMMF) \
    M0(122, GetSMDHeader, Bool) \
    M0(123, GetSMDModel, Bstr) \
    M0(124, GetSMDDevice, Bstr) \
    M0(125, GetSMDChecksum, Bstr) \
    M0(126, GetSMDCRCSum, Bstr) \
    M0(127, DownloadFile, Bool) \
    M0(129, AdapterCheck, Bool) \
    M0(130, CloseDeviceHandle, Void) \
    M0(131, GetLibVer, Bstr) \
    M1(132, FileMerge, Bool, BstrRef, szFilePath) \
    M0(133, GetPackIndex, I4) \
    M0(134, ReleaseBufferFile, Bool)

// Each line but the last ends in a backslash, so an entry added at the end needs one on the line
// before it, and a blank line would cut the list short. A // comment inside the list would swallow
// the entries after it, because continued lines are joined before comments are removed. Counts and
// device indexes are I4, yet the two gang status members still return I2. GetBufferSize is Cy, the
// eight-byte currency type, since a large buffer's size can exceed what I4 holds. Only this list
// has DownloadBigNANDCRCTable.
#define TARVEL_W_MEMBERS(M0, M1, M2, M3, M4) \
    M0(1, FindTVW, I4) \
    M0(2, ClearBuffer, Bool) \
    M0(3, FileSave, Bool) \
    M0(4, UploadLibrary, Bool) \
    M0(5, DownloadData, Bool) \
    M0(6, BufferEdit, Void) \
    M1(7, ChecksumCRC, Bool, I4Ref, nType) \
    M0(8, ChecksumCRCTVW, Bool) \
    M0(9, ChecksumCRCGUI, Bool) \
    M0(10, SetupEEPROM, Void) \
    M0(11, Erase, Bool) \
    M0(12, Blank, Bool) \
    M0(13, Program, Bool) \
    M0(14, Verify, Bool) \
    M0(15, Read, Bool) \
    M0(16, Auto, Bool) \
    M0(17, PrintDeviceInfo, Void) \
    M0(18, USBBreak, Void) \
    M0(19, GetUSBDeviceCount, I4) \
    M1(20, GetUSBDeviceSerialNum, I4, I4, nUSBDevice) \
    M0(21, GetFindUSBDevice, Bool) \
    M0(22, SetConfig, Void) \
    M0(23, UploadData, Bool) \
    M1(24, SetBreak, Void, Bool, bBreak) \
    M0(25, GetBufferSize, Cy) \
    M0(26, GetSelectDevice, I4) \
    M1(27, GetUSBDeviceGangStatus, I2, I4, nUSBDevice) \
    M1(28, GetUSBDeviceStartGangStatus, I2, I4, nUSBDevice) \
    M1(29, SelectDevice, Bool, BstrRef, strFindDevice) \
    M2(30, InitTVW, Void, I2, nSerial, I4, nDevice) \
    M0(31, GetDeviceName, Bstr) \
    M0(32, GetManufacture, Bstr) \
    M0(33, GetAdapterName, Bstr) \
    M0(34, GetCRCSumGUI, Bstr) \
    M0(35, GetCheckSumGUI, Bstr) \
    M0(36, GetCRCSumTVW, Bstr) \
    M0(37, GetCheckSumTVW, Bstr) \
    M0(38, IDCheck, Bool) \
    M1(39, DownloadPackage, Bool, BstrRef, szFolder) \
    M1(40, DownloadSelPackage, Bool, BstrRef, szFolder) \
    M0(41, ProgramVerify, Bool) \
    M0(42, ReadDevice, Bool) \
    M0(43, SetAutoMode, Bool) \
    M0(44, SetComMode, Bool) \
    M4(45, DownloadFW, Bool, BstrRef, szFolder, Bool, bPackage, Bool, bStartBoot, Bool, bDebugBoot) \
    M0(46, GetBreak, Bool) \
    M0(49, GetClearFileLoad, Bool) \
    M1(50, SetClearFileLoad, Void, Bool, bClear) \
    M0(51, GetClearSelectDevice, Bool) \
    M1(52, SetClearSelectDevice, Void, Bool, bClear) \
    M0(53, GetChecksumFileLoad, Bool) \
    M1(54, SetChecksumFileLoad, Void, Bool, bChecksum) \
    M0(55, GetCRCSumFileLoad, Bool) \
    M1(56, SetCRCSumFileLoad, Void, Bool, bCRCSum) \
    M0(65, GetSerialNO, I2) \
    M1(70, FileOpen, Bool, BstrRef, szFilePath) \
    M0(73, GetBinaryFileType, Bstr) \
    M0(74, GetIntelFileType, Bstr) \
    M0(75, GetMotorolaFileType, Bstr) \
    M0(76, GetTektronixFileType, Bstr) \
    M0(77, GetASCIIFileType, Bstr) \
    M0(78, GetBlueCoreFileType, Bstr) \
    M0(79, GetJedecFileType, Bstr) \
    M0(80, GetPofFileType, Bstr) \
    M0(81, GetPrgFileType, Bstr) \
    M1(82, SetBinaryFileType, Void, Bstr, szFileType) \
    M1(83, SetIntelFileType, Void, Bstr, szFileType) \
    M1(84, SetMotorolaFileType, Void, Bstr, szFileType) \
    M1(85, SetTektronixFileType, Void, Bstr, szFileType) \
    M1(86, SetASCIIFileType, Void, Bstr, szFileType) \
    M1(87, SetBlueCoreFileType, Void, Bstr, szFileType) \
    M1(88, SetJedecFileType, Void, Bstr, szFileType) \
    M1(89, SetPofFileType, Void, Bstr, szFileType) \
    M1(90, SetPrgFileType, Void, Bstr, szFileType) \
    M1(91, SerialConfigEnable, Void, Bool, bEnable) \
    M0(92, GetSMHeader, Bool) \
    M0(93, GetSHModel, Bstr) \
    M0(94, GetSHCountry, Bstr) \
    M0(95, GetSHCustomer, Bstr) \
    M0(96, GetSHDate, Bstr) \
    M0(97, GetSHManager, Bstr) \
    M0(98, GetSHVersion, Bstr) \
    M0(99, GetSHCheckSum, Bstr) \
    M0(100, GetSHCRCSum, Bstr) \
    M0(101, GetSHProductNo, Bstr) \
    M0(102, GetSHMemory, Bstr) \
    M0(103, GetSHSecCode, Bstr) \
    M0(104, GetSHEtc, Bstr) \
    M1(122, SetOverSizeFileLoad, Void, Bool, bOverSize) \
    M0(123, GetOverSizeFileLoad, Bool) \
    M0(124, GetFlushMMF, Bool) \
    M1(125, SetFlushMMF, Void, Bool, bFlushMMF) \
    M0(126, SetHeader, Bool) \
    M0(127, GetPackIndex, I4) \
    M0(128, DownloadFile, Bool) \
    M0(129, DownloadCRCTable, Bool) \
    M0(130, GetSMDHeader, Bool) \
    M0(131, GetSMDModel, Bstr) \
    M0(132, GetSMDDevice, Bstr) \
    M0(133, GetSMDChecksum, Bstr) \
    M0(134, GetSMDCRCSum, Bstr) \
    M0(135, DownloadBigNANDCRCTable, Bool) \
    M0(137, AdapterCheck, Bool) \
    M0(138, SetSector, Bool) \
    M0(139, CloseDeviceHandle, Void) \
    M0(140, GetLibVer, Bstr) \
    M1(141, FileMerge, Bool, BstrRef, szFilePath) \
    M0(142, ReleaseBufferFile, Bool)

// Up to DISPID 127 this list matches W's number for number, apart from the five members that carry
// TVP in place of TVW. After that they part: DownloadCRCTable is 128 and DownloadFile 129, the
// reverse of W, and both take nothing and return Bool, so a mix-up would compile and run the wrong
// download. From there the numbers shift as well: 134 releases the buffer file here but reads
// GetSMDCRCSum in W. This is the one list without FileMerge, AdapterCheck and the GetSMD members,
// so code shared by all models needs another path for P.
#define TARVEL_P_MEMBERS(M0, M1, M2, M3, M4) \
    M0(1, FindTVP, I4) \
    M0(2, ClearBuffer, Bool) \
    M0(3, FileSave, Bool) \
    M0(4, UploadLibrary, Bool) \
    M0(5, DownloadData, Bool) \
    M0(6, BufferEdit, Void) \
    M1(7, ChecksumCRC, Bool, I4Ref, nType) \
    M0(8, ChecksumCRCTVP, Bool) \
    M0(9, ChecksumCRCGUI, Bool) \
    M0(10, SetupEEPROM, Void) \
    M0(11, Erase, Bool) \
    M0(12, Blank, Bool) \
    M0(13, Program, Bool) \
    M0(14, Verify, Bool) \
    M0(15, Read, Bool) \
    M0(16, Auto, Bool) \
    M0(17, PrintDeviceInfo, Void) \
    M0(18, USBBreak, Void) \
    M0(19, GetUSBDeviceCount, I4) \
    M1(20, GetUSBDeviceSerialNum, I4, I4, nUSBDevice) \
    M0(21, GetFindUSBDevice, Bool) \
    M0(22, SetConfig, Void) \
    M0(23, UploadData, Bool) \
    M1(24, SetBreak, Void, Bool, bBreak) \
    M0(25, GetBufferSize, Cy) \
    M0(26, GetSelectDevice, I4) \
    M1(27, GetUSBDeviceGangStatus, I2, I4, nUSBDevice) \
    M1(28, GetUSBDeviceStartGangStatus, I2, I4, nUSBDevice) \
    M1(29, SelectDevice, Bool, BstrRef, strFindDevice) \
    M2(30, InitTVP, Void, I2, nSerial, I4, nDevice) \
    M0(31, GetDeviceName, Bstr) \
    M0(32, GetManufacture, Bstr) \
    M0(33, GetAdapterName, Bstr) \
    M0(34, GetCRCSumGUI, Bstr) \
    M0(35, GetCheckSumGUI, Bstr) \
    M0(36, GetCRCSumTVP, Bstr) \
    M0(37, GetCheckSumTVP, Bstr) \
    M0(38, IDCheck, Bool) \
    M1(39, DownloadPackage, Bool, BstrRef, szFolder) \
    M1(40, DownloadSelPackage, Bool, BstrRef, szFolder) \
    M0(41, ProgramVerify, Bool) \
    M0(42, ReadDevice, Bool) \
    M0(43, SetAutoMode, Bool) \
    M0(44, SetComMode, Bool) \
    M4(45, DownloadFW, Bool, BstrRef, szFolder, Bool, bPackage, Bool, bStartBoot, Bool, bDebugBoot) \
    M0(46, GetBreak, Bool) \
    M0(49, GetClearFileLoad, Bool) \
    M1(50, SetClearFileLoad, Void, Bool, bClear) \
    M0(51, GetClearSelectDevice, Bool) \
    M1(52, SetClearSelectDevice, Void, Bool, bClear) \
    M0(53, GetChecksumFileLoad, Bool) \
    M1(54, SetChecksumFileLoad, Void, Bool, bChecksum) \
    M0(55, GetCRCSumFileLoad, Bool) \
    M1(56, SetCRCSumFileLoad, Void, Bool, bCRCSum) \
    M0(65, GetSerialNO, I2) \
    M1(70, FileOpen, Bool, BstrRef, szFilePath) \
    M0(73, GetBinaryFileType, Bstr) \
    M0(74, GetIntelFileType, Bstr) \
    M0(75, GetMotorolaFileType, Bstr) \
    M0(76, GetTektronixFileType, Bstr) \
    M0(77, GetASCIIFileType, Bstr) \
    M0(78, GetBlueCoreFileType, Bstr) \
    M0(79, GetJedecFileType, Bstr) \
    M0(80, GetPofFileType, Bstr) \
    M0(81, GetPrgFileType, Bstr) \
    M1(82, SetBinaryFileType, Void, Bstr, szFileType) \
    M1(83, SetIntelFileType, Void, Bstr, szFileType) \
    M1(84, SetMotorolaFileType, Void, Bstr, szFileType) \
    M1(85, SetTektronixFileType, Void, Bstr, szFileType) \
    M1(86, SetASCIIFileType, Void, Bstr, szFileType) \
    M1(87, SetBlueCoreFileType, Void, Bstr, szFileType) \
    M1(88, SetJedecFileType, Void, Bstr, szFileType) \
    M1(89, SetPofFileType, Void, Bstr, szFileType) \
    M1(90, SetPrgFileType, Void, Bstr, szFileType) \
    M1(91, SerialConfigEnable, Void, Bool, bEnable) \
    M0(92, GetSMHeader, Bool) \
    M0(93, GetSHModel, Bstr) \
    M0(94, GetSHCountry, Bstr) \
    M0(95, GetSHCustomer, Bstr) \
    M0(96, GetSHDate, Bstr) \
    M0(97, GetSHManager, Bstr) \
    M0(98, GetSHVersion, Bstr) \
    M0(99, GetSHCheckSum, Bstr) \
    M0(100, GetSHCRCSum, Bstr) \
    M0(101, GetSHProductNo, Bstr) \
    M0(102, GetSHMemory, Bstr) \
    M0(103, GetSHSecCode, Bstr) \
    M0(104, GetSHEtc, Bstr) \
    M1(122, SetOverSizeFileLoad, Void, Bool, bOverSize) \
    M0(123, GetOverSizeFileLoad, Bool) \
    M0(124, GetFlushMMF, Bool) \
    M1(125, SetFlushMMF, Void, Bool, bFlushMMF) \
    M0(126, SetHeader, Bool) \
    M0(127, GetPackIndex, I4) \
    M0(128, DownloadCRCTable, Bool) \
    M0(129, DownloadFile, Bool) \
    M0(131, SetSector, Bool) \
    M0(132, CloseDeviceHandle, Void) \
    M0(133, GetLibVer, Bstr) \
    M0(134, ReleaseBufferFile, Bool)

// Units are reached over the network here, so the USB members of Z, W and P give way to others:
// GetNETDeviceCount, GetFindNETDevice and GetNETDeviceSerialNum, with UserBreak in place of
// USBBreak, and GetGangStatus and GetStartGangStatus without USB in their names. Address, port and
// password are read and set per unit through nTVN, and their setters are the two-parameter entries
// besides InitTVN. They take the text as a plain Bstr, while FileOpen and SelectDevice take a
// BstrRef. DownloadFW has only the folder, so M4 goes unused here, but a user of the list must
// still hand in all five macros.
#define TARVEL_N_MEMBERS(M0, M1, M2, M3, M4) \
    M0(1, ClearBuffer, Bool) \
    M0(2, FileSave, Bool) \
    M0(3, UploadLibrary, Bool) \
    M0(4, DownloadData, Bool) \
    M0(5, BufferEdit, Void) \
    M1(6, ChecksumCRC, Bool, I4Ref, nType) \
    M0(7, ChecksumCRCGUI, Bool) \
    M0(8, Erase, Bool) \
    M0(9, Blank, Bool) \
    M0(10, Program, Bool) \
    M0(11, Verify, Bool) \
    M0(12, Read, Bool) \
    M0(13, Auto, Bool) \
    M0(14, PrintDeviceInfo, Void) \
    M0(15, SetConfig, Void) \
    M0(16, UploadData, Bool) \
    M1(17, SetBreak, Void, Bool, bBreak) \
    M0(18, GetBufferSize, Cy) \
    M0(19, GetSelectDevice, I4) \
    M1(20, SelectDevice, Bool, BstrRef, strFindDevice) \
    M0(21, GetDeviceName, Bstr) \
    M0(22, GetManufacture, Bstr) \
    M0(23, GetAdapterName, Bstr) \
    M0(24, GetCRCSumGUI, Bstr) \
    M0(25, GetCheckSumGUI, Bstr) \
    M0(26, IDCheck, Bool) \
    M0(28, ReadDevice, Bool) \
    M0(29, SetAutoMode, Bool) \
    M0(30, GetBreak, Bool) \
    M0(33, GetClearFileLoad, Bool) \
    M1(34, SetClearFileLoad, Void, Bool, bClear) \
    M0(35, GetClearSelectDevice, Bool) \
    M1(36, SetClearSelectDevice, Void, Bool, bClear) \
    M0(37, GetChecksumFileLoad, Bool) \
    M1(38, SetChecksumFileLoad, Void, Bool, bChecksum) \
    M0(39, GetCRCSumFileLoad, Bool) \
    M1(40, SetCRCSumFileLoad, Void, Bool, bCRCSum) \
    M0(49, GetSerialNO, I2) \
    M1(51, FileOpen, Bool, BstrRef, szFilePath) \
    M0(52, GetBinaryFileType, Bstr) \
    M0(53, GetIntelFileType, Bstr) \
    M0(54, GetMotorolaFileType, Bstr) \
    M0(55, GetTektronixFileType, Bstr) \
    M0(56, GetASCIIFileType, Bstr) \
    M0(57, GetBlueCoreFileType, Bstr) \
    M0(58, GetJedecFileType, Bstr) \
    M0(59, GetPofFileType, Bstr) \
    M0(60, GetPrgFileType, Bstr) \
    M1(61, SetBinaryFileType, Void, Bstr, szFileType) \
    M1(62, SetIntelFileType, Void, Bstr, szFileType) \
    M1(63, SetMotorolaFileType, Void, Bstr, szFileType) \
    M1(64, SetTektronixFileType, Void, Bstr, szFileType) \
    M1(65, SetASCIIFileType, Void, Bstr, szFileType) \
    M1(66, SetBlueCoreFileType, Void, Bstr, szFileType) \
    M1(67, SetJedecFileType, Void, Bstr, szFileType) \
    M1(68, SetPofFileType, Void, Bstr, szFileType) \
    M1(69, SetPrgFileType, Void, Bstr, szFileType) \
    M1(70, SerialConfigEnable, Void, Bool, bEnable) \
    M0(71, GetSMHeader, Bool) \
    M0(72, GetSHModel, Bstr) \
    M0(73, GetSHCountry, Bstr) \
    M0(74, GetSHCustomer, Bstr) \
    M0(75, GetSHDate, Bstr) \
    M0(76, GetSHManager, Bstr) \
    M0(77, GetSHVersion, Bstr) \
    M0(78, GetSHCheckSum, Bstr) \
    M0(79, GetSHCRCSum, Bstr) \
    M0(80, GetSHProductNo, Bstr) \
    M0(81, GetSHMemory, Bstr) \
    M0(82, GetSHSecCode, Bstr) \
    M0(83, GetSHEtc, Bstr) \
    M1(96, SetOverSizeFileLoad, Void, Bool, bOverSize) \
    M0(97, GetOverSizeFileLoad, Bool) \
    M0(98, GetFlushMMF, Bool) \
    M1(99, SetFlushMMF, Void, Bool, bFlushMMF) \
    M0(100, SetHeader, Bool) \
    M1(101, GetNetIP, Bstr, I4, nTVN) \
    M2(102, SetNetIP, Void, I4, nTVN, Bstr, pIP) \
    M1(103, GetNetPort, I4, I4, nTVN) \
    M2(104, SetNetPort, Void, I4, nTVN, I4, nPort) \
    M1(105, GetNetPW, Bstr, I4, nTVN) \
    M2(106, SetNetPW, Void, I4, nTVN, Bstr, pPW) \
    M2(107, InitTVN, Void, I2, nSerial, I4, nDevice) \
    M0(108, FindTVN, I4) \
    M0(109, GetNETDeviceCount, I4) \
    M0(110, GetFindNETDevice, Bool) \
    M1(111, DownloadFW, Bool, BstrRef, szFolder) \
    M1(113, GetGangStatus, I2, I4, nDevice) \
    M1(114, GetStartGangStatus, I2, I4, nDevice) \
    M0(115, UserBreak, Void) \
    M0(116, ChecksumCRCTVN, Bool) \
    M0(117, GetCRCSumTVN, Bstr) \
    M0(118, GetCheckSumTVN, Bstr) \
    M1(119, GetNETDeviceSerialNum, I4, I4, nNETDevice) \
    M0(121, SetComMode, Bool) \
    M1(128, SetCompTrans, Void, Bool, bCompTrans) \
    M0(129, GetCompTrans, Bool) \
    M0(130, AdapterCheck, Bool) \
    M0(132, GetLibVer, Bstr) \
    M0(133, GetAlgorithm, I4) \
    M0(134, GetMenuStyle, UI2) \
    M0(135, GetSMDHeader, Bool) \
    M0(136, GetSMDModel, Bstr) \
    M0(137, GetSMDDevice, Bstr) \
    M0(138, GetSMDChecksum, Bstr) \
    M0(139, GetSMDCRCSum, Bstr) \
    M1(140, FileMerge, Bool, BstrRef, szFilePath) \
    M0(141, SetSector, Bool) \
    M0(143, DownloadFile, Bool) \
    M0(144, AddDevice, Bool) \
    M0(145, ReleaseBufferFile, Bool) \
    M0(147, SetUFSHeader, Void)

// The numbers and shapes equal N's up to DISPID 143, with TVK for TVN in member and parameter
// names; the tail does not. 144 is ReleaseBufferFile here but AddDevice in N, AddDevice moves from
// 144 to 146, and SetUFSHeader from 147 to 148. ReleaseBufferFile also takes a Bool, bInit, which
// no other list has, so it is an M1 entry and shared code can't call it the same way for every
// model. Treat the two lists as separate when adding members: a number that is free in one may be
// taken in the other, as 145 is in N.
#define TARVEL_K_MEMBERS(M0, M1, M2, M3, M4) \
    M0(1, ClearBuffer, Bool) \
    M0(2, FileSave, Bool) \
    M0(3, UploadLibrary, Bool) \
    M0(4, DownloadData, Bool) \
    M0(5, BufferEdit, Void) \
    M1(6, ChecksumCRC, Bool, I4Ref, nType) \
    M0(7, ChecksumCRCGUI, Bool) \
    M0(8, Erase, Bool) \
    M0(9, Blank, Bool) \
    M0(10, Program, Bool) \
    M0(11, Verify, Bool) \
    M0(12, Read, Bool) \
    M0(13, Auto, Bool) \
    M0(14, PrintDeviceInfo, Void) \
    M0(15, SetConfig, Void) \
    M0(16, UploadData, Bool) \
    M1(17, SetBreak, Void, Bool, bBreak) \
    M0(18, GetBufferSize, Cy) \
    M0(19, GetSelectDevice, I4) \
    M1(20, SelectDevice, Bool, BstrRef, strFindDevice) \
    M0(21, GetDeviceName, Bstr) \
    M0(22, GetManufacture, Bstr) \
    M0(23, GetAdapterName, Bstr) \
    M0(24, GetCRCSumGUI, Bstr) \
    M0(25, GetCheckSumGUI, Bstr) \
    M0(26, IDCheck, Bool) \
    M0(28, ReadDevice, Bool) \
    M0(29, SetAutoMode, Bool) \
    M0(30, GetBreak, Bool) \
    M0(33, GetClearFileLoad, Bool) \
    M1(34, SetClearFileLoad, Void, Bool, bClear) \
    M0(35, GetClearSelectDevice, Bool) \
    M1(36, SetClearSelectDevice, Void, Bool, bClear) \
    M0(37, GetChecksumFileLoad, Bool) \
    M1(38, SetChecksumFileLoad, Void, Bool, bChecksum) \
    M0(39, GetCRCSumFileLoad, Bool) \
    M1(40, SetCRCSumFileLoad, Void, Bool, bCRCSum) \
    M0(49, GetSerialNO, I2) \
    M1(51, FileOpen, Bool, BstrRef, szFilePath) \
    M0(52, GetBinaryFileType, Bstr) \
    M0(53, GetIntelFileType, Bstr) \
    M0(54, GetMotorolaFileType, Bstr) \
    M0(55, GetTektronixFileType, Bstr) \
    M0(56, GetASCIIFileType, Bstr) \
    M0(57, GetBlueCoreFileType, Bstr) \
    M0(58, GetJedecFileType, Bstr) \
    M0(59, GetPofFileType, Bstr) \
    M0(60, GetPrgFileType, Bstr) \
    M1(61, SetBinaryFileType, Void, Bstr, szFileType) \
    M1(62, SetIntelFileType, Void, Bstr, szFileType) \
    M1(63, SetMotorolaFileType, Void, Bstr, szFileType) \
    M1(64, SetTektronixFileType, Void, Bstr, szFileType) \
    M1(65, SetASCIIFileType, Void, Bstr, szFileType) \
    M1(66, SetBlueCoreFileType, Void, Bstr, szFileType) \
    M1(67, SetJedecFileType, Void, Bstr, szFileType) \
    M1(68, SetPofFileType, Void, Bstr, szFileType) \
    M1(69, SetPrgFileType, Void, Bstr, szFileType) \
    M1(70, SerialConfigEnable, Void, Bool, bEnable) \
    M0(71, GetSMHeader, Bool) \
    M0(72, GetSHModel, Bstr) \
    M0(73, GetSHCountry, Bstr) \
    M0(74, GetSHCustomer, Bstr) \
    M0(75, GetSHDate, Bstr) \
    M0(76, GetSHManager, Bstr) \
    M0(77, GetSHVersion, Bstr) \
    M0(78, GetSHCheckSum, Bstr) \
    M0(79, GetSHCRCSum, Bstr) \
    M0(80, GetSHProductNo, Bstr) \
    M0(81, GetSHMemory, Bstr) \
    M0(82, GetSHSecCode, Bstr) \
    M0(83, GetSHEtc, Bstr) \
    M1(96, SetOverSizeFileLoad, Void, Bool, bOverSize) \
    M0(97, GetOverSizeFileLoad, Bool) \
    M0(98, GetFlushMMF, Bool) \
    M1(99, SetFlushMMF, Void, Bool, bFlushMMF) \
    M0(100, SetHeader, Bool) \
    M1(101, GetNetIP, Bstr, I4, nTVK) \
    M2(102, SetNetIP, Void, I4, nTVK, Bstr, pIP) \
    M1(103, GetNetPort, I4, I4, nTVK) \
    M2(104, SetNetPort, Void, I4, nTVK, I4, nPort) \
    M1(105, GetNetPW, Bstr, I4, nTVK) \
    M2(106, SetNetPW, Void, I4, nTVK, Bstr, pPW) \
    M2(107, InitTVK, Void, I2, nSerial, I4, nDevice) \
    M0(108, FindTVK, I4) \
    M0(109, GetNETDeviceCount, I4) \
    M0(110, GetFindNETDevice, Bool) \
    M1(111, DownloadFW, Bool, BstrRef, szFolder) \
    M1(113, GetGangStatus, I2, I4, nDevice) \
    M1(114, GetStartGangStatus, I2, I4, nDevice) \
    M0(115, UserBreak, Void) \
    M0(116, ChecksumCRCTVK, Bool) \
    M0(117, GetCRCSumTVK, Bstr) \
    M0(118, GetCheckSumTVK, Bstr) \
    M1(119, GetNETDeviceSerialNum, I4, I4, nNETDevice) \
    M0(121, SetComMode, Bool) \
    M1(128, SetCompTrans, Void, Bool, bCompTrans) \
    M0(129, GetCompTrans, Bool) \
    M0(130, AdapterCheck, Bool) \
    M0(132, GetLibVer, Bstr) \
    M0(133, GetAlgorithm, I4) \
    M0(134, GetMenuStyle, UI2) \
    M0(135, GetSMDHeader, Bool) \
    M0(136, GetSMDModel, Bstr) \
    M0(137, GetSMDDevice, Bstr) \
    M0(138, GetSMDChecksum, Bstr) \
    M0(139, GetSMDCRCSum, Bstr) \
    M1(140, FileMerge, Bool, BstrRef, szFilePath) \
    M0(141, SetSector, Bool) \
    M0(143, DownloadFile, Bool) \
    M1(144, ReleaseBufferFile, Bool, Bool, bInit) \
    M0(146, AddDevice, Bool) \
    M0(148, SetUFSHeader, Void)
