#include "control/dialogs/buffer_tool_dlgs.h"

#include "platform/wintypes.h"

CEraseBufferDlg::CEraseBufferDlg(CMemoryMapFile*, uint64_t, QWidget* parent) : QDialog(parent) {}
int CEraseBufferDlg::DoModal() { return IDCANCEL; }
CFindBufferDlg::CFindBufferDlg(HWND, QWidget* parent) : QDialog(parent) {}
void CFindBufferDlg::SetBuffer(CMemoryMapFile*, uint64_t) {}
int CFindBufferDlg::DoModal() { return IDCANCEL; }
CJumpBufferDlg::CJumpBufferDlg(HWND, QWidget* parent) : QDialog(parent) {}
int CJumpBufferDlg::DoModal() { return IDCANCEL; }
CSwapBufferDlg::CSwapBufferDlg(CMemoryMapFile*, QWidget* parent) : QDialog(parent) {}
int CSwapBufferDlg::DoModal() { return IDCANCEL; }
