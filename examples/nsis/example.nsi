; SPDX-License-Identifier: Apache-2.0
; An installer for an example application started through kivo.exe, per user.
; Each version is its own installer:
;   makensis -DVERSION=1.0.0.6 -DAPP_EXE=/abs/app.exe -DKIVO_EXE=/abs/kivo.exe -DOUT_FILE=/abs/setup-1.0.0.6.exe example.nsi
; (paths absolute, or relative to this file).
; kivo.exe must be built with -DKIVO_EXECUTION_LEVEL=asInvoker: under
; %LOCALAPPDATA% no rights are needed, and every start would otherwise ask.
;
; The new version goes into its own directory first, whole; only then is
; kivo.xml swapped, in one step, for one that names it. If anything fails
; before the swap, kivo.xml still names the version installed before and
; kivo.exe goes on starting it. The next start through kivo.exe deletes the
; version that kivo.xml no longer names.

Unicode true
!include LogicLib.nsh

!ifndef VERSION | APP_EXE | KIVO_EXE | OUT_FILE
  !error "define VERSION, APP_EXE, KIVO_EXE and OUT_FILE (makensis -DNAME=VALUE)"
!endif

!define MOVEFILE_REPLACE_EXISTING 1
!define MOVEFILE_WRITE_THROUGH 8
!define /math MOVE_FLAGS ${MOVEFILE_REPLACE_EXISTING} | ${MOVEFILE_WRITE_THROUGH}

Name "Kivo Example ${VERSION}"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Kivo Example"
SetCompressor /SOLID lzma
Page directory
Page instfiles

; Ends the installer with exit code 2, kivo.xml untouched.
!macro Fail message
  DetailPrint "${message}"
  Delete "$INSTDIR\kivo.xml.new"
  SetErrorLevel 2
  Abort "${message}"
!macroend

Section
  ; 1. The new version, whole, beside the one in use.
  ClearErrors
  CreateDirectory "$INSTDIR\${VERSION}"
  SetOutPath "$INSTDIR\${VERSION}"
  ${If} ${Errors}
    !insertmacro Fail "cannot create $INSTDIR\${VERSION}: kivo.xml is left as it was"
  ${EndIf}
  File "/oname=app.exe" "${APP_EXE}"
  ${If} ${Errors}
    !insertmacro Fail "the copy of ${VERSION} failed: kivo.xml is left as it was"
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "/oname=kivo.exe" "${KIVO_EXE}"
  ${If} ${Errors}
    !insertmacro Fail "cannot install kivo.exe: kivo.xml is left as it was"
  ${EndIf}

  ; 2. The new kivo.xml beside the old one, on disk ...
  FileOpen $0 "$INSTDIR\kivo.xml.new" w
  ${If} ${Errors}
    !insertmacro Fail "cannot write $INSTDIR\kivo.xml.new"
  ${EndIf}
  FileWrite $0 '<KivoInfo>$\r$\n'
  FileWrite $0 '  <VersionInfo Version="${VERSION}" Path="${VERSION}" File="app.exe"/>$\r$\n'
  FileWrite $0 '</KivoInfo>$\r$\n'
  System::Call 'kernel32::FlushFileBuffers(p r0) i .r1'
  FileClose $0
  ${If} $1 == 0
    !insertmacro Fail "cannot flush $INSTDIR\kivo.xml.new"
  ${EndIf}
  ; ... then renamed over it in one step. NSIS's own Rename fails when
  ; kivo.xml exists, which would leave kivo.xml.new behind.
  System::Call 'kernel32::MoveFileExW(w "$INSTDIR\kivo.xml.new", w "$INSTDIR\kivo.xml", i ${MOVE_FLAGS}) i .r1'
  ${If} $1 == 0
    !insertmacro Fail "cannot rename kivo.xml.new to kivo.xml"
  ${EndIf}

  ; The application is started through kivo.exe.
  CreateShortcut "$SMPROGRAMS\Kivo Example.lnk" "$INSTDIR\kivo.exe"
SectionEnd
