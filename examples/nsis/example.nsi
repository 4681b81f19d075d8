; SPDX-License-Identifier: Apache-2.0
; An installer for an example application started through kivo.exe, per user.
; Each version is its own installer:
;   makensis -DVERSION=1.0.0.6 -DAPP_EXE=/abs/app.exe -DKIVO_EXE=/abs/kivo.exe -DOUT_FILE=/abs/setup-1.0.0.6.exe example.nsi
; (paths absolute, or relative to this file).
; kivo.exe must be built with -DKIVO_EXECUTION_LEVEL=asInvoker: under
; %LOCALAPPDATA% no rights are needed, and every start would otherwise ask.
;
; The roll-out, and what a start through kivo.exe sees at each point:
;   0. one installer at a time: the installer's own mutex, held until it
;      exits; then kivo.exe is brought up to date, before anything names
;      the new version.
;   1. kivo.xml.new, naming the new version, is written and flushed. From
;      here on kivo.exe keeps that version's directory, however much of it
;      there is; while kivo.xml.new is half-written kivo.exe deletes
;      nothing. It still starts the version that kivo.xml names.
;   2. the new version is copied into its own directory, and flushed.
;   3. kivo.xml.new is renamed over kivo.xml in one step. A start before the
;      rename runs the old version; one after it runs the new one, whole,
;      and deletes the old.
; Exit code 0 only after the rename succeeded; 2 for any failure, after
; which kivo.xml is as it was and kivo.xml.new is gone. An installer that
; dies before the rename leaves kivo.xml.new behind: kivo.exe then keeps the
; version it names and goes on starting the old one, and the next run of an
; installer writes kivo.xml.new afresh.

Unicode true
!include LogicLib.nsh

; What a vendor changes: the product's name, where it is installed, the
; installer's mutex (one name per product, so that two installers of it
; never run at once) and the program that kivo.exe starts, relative to the
; version's directory.
!define PRODUCT_NAME "Kivo Example"
!define INSTALL_DIR "$LOCALAPPDATA\${PRODUCT_NAME}"
!define INSTALLER_MUTEX "Local\${PRODUCT_NAME} installer"
!define PROGRAM "app.exe"

!ifndef VERSION | APP_EXE | KIVO_EXE | OUT_FILE
  !error "define VERSION, APP_EXE, KIVO_EXE and OUT_FILE (makensis -DNAME=VALUE)"
!endif

!define MOVEFILE_REPLACE_EXISTING 1
!define MOVEFILE_WRITE_THROUGH 8
!define /math MOVE_FLAGS ${MOVEFILE_REPLACE_EXISTING} | ${MOVEFILE_WRITE_THROUGH}
!define ERROR_ACCESS_DENIED 5
!define ERROR_SHARING_VIOLATION 32
!define GENERIC_READ 0x80000000
!define GENERIC_WRITE 0x40000000
!define FILE_SHARE_ALL 7
!define OPEN_EXISTING 3
!define FILE_ATTRIBUTE_DIRECTORY 0x10
!define INVALID_FILE_ATTRIBUTES -1
; How long a rename is tried again while another process has the file open.
!define RENAME_TRIES 50
!define RENAME_PAUSE_MS 100
; How long the copy of a version is tried again while its directory is
; held: a start through kivo.exe may be removing that directory as a stale
; version when an installer rolls back to it, and holds it for as long as
; the removal takes (seconds for the largest versions under Wine).
!define COPY_TRIES 200
!define COPY_PAUSE_MS 100
; How much of two files is compared at a time.
!define COMPARE_CHUNK 65536
; How long this installer waits for another one of the same directory.
!define MUTEX_WAIT_MS 60000

Name "${PRODUCT_NAME} ${VERSION}"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "${INSTALL_DIR}"
SetCompressor /SOLID lzma
Page directory
Page instfiles

; Ends the installer with exit code 2. Before the rename of step 3 that
; leaves kivo.xml untouched; kivo.xml.new goes, so that kivo.exe lets the
; half-copied version go on its next start.
!macro Fail message
  DetailPrint "${message}"
  Delete "$INSTDIR\kivo.xml.new"
  SetErrorLevel 2
  Abort "${message}"
!macroend

; Renames $R0 to $R1 (replacing it when $R2 is ${MOVE_FLAGS}), trying again
; for a few seconds while another process has either open (errors 5 and 32:
; a virus scanner, an indexer, a kivo.exe reading kivo.xml). Sets $R3 to 1
; when the rename happened, else 0.
Function RenameWithRetries
  StrCpy $R4 0
  ${Do}
    System::Call 'kernel32::MoveFileExW(w R0, w R1, i R2) i .R3 ?e'
    Pop $R5
    ${If} $R3 <> 0
      StrCpy $R3 1
      Return
    ${EndIf}
    ${If} $R5 <> ${ERROR_ACCESS_DENIED}
    ${AndIf} $R5 <> ${ERROR_SHARING_VIOLATION}
      ${Break}
    ${EndIf}
    IntOp $R4 $R4 + 1
    ${IfThen} $R4 >= ${RENAME_TRIES} ${|} ${Break} ${|}
    Sleep ${RENAME_PAUSE_MS}
  ${Loop}
  DetailPrint "cannot rename $R0 to $R1: error $R5"
  StrCpy $R3 0
FunctionEnd

; Writes the file $R0 through to the disk. Sets $R3 to 1 when it did, else 0.
Function FlushFile
  System::Call 'kernel32::CreateFileW(w R0, i ${GENERIC_WRITE}, i ${FILE_SHARE_ALL}, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .R4'
  ${If} $R4 = -1
    StrCpy $R3 0
    Return
  ${EndIf}
  System::Call 'kernel32::FlushFileBuffers(p R4) i .R3'
  System::Call 'kernel32::CloseHandle(p R4)'
  ${IfThen} $R3 <> 0 ${|} StrCpy $R3 1 ${|}
FunctionEnd

; Compares the files $R0 and $R1 byte for byte. Sets $R3 to 1 when both
; could be read and are the same, else 0 (a file that cannot be read counts
; as different).
Function SameContent
  StrCpy $R3 0
  System::Call 'kernel32::CreateFileW(w R0, i ${GENERIC_READ}, i ${FILE_SHARE_ALL}, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .R4'
  ${If} $R4 = -1
    Return
  ${EndIf}
  System::Call 'kernel32::CreateFileW(w R1, i ${GENERIC_READ}, i ${FILE_SHARE_ALL}, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .R5'
  ${If} $R5 = -1
    System::Call 'kernel32::CloseHandle(p R4)'
    Return
  ${EndIf}
  System::Call 'kernel32::GetFileSizeEx(p R4, *l .R6)'
  System::Call 'kernel32::GetFileSizeEx(p R5, *l .R7)'
  ${If} $R6 == $R7
    System::Alloc ${COMPARE_CHUNK}
    Pop $R8
    System::Alloc ${COMPARE_CHUNK}
    Pop $R9
    ${Do}
      System::Call 'kernel32::ReadFile(p R4, p R8, i ${COMPARE_CHUNK}, *i .r2, p 0) i .r4'
      System::Call 'kernel32::ReadFile(p R5, p R9, i ${COMPARE_CHUNK}, *i .r3, p 0) i .r5'
      ${If} $4 = 0
      ${OrIf} $5 = 0
      ${OrIf} $2 <> $3
        ${Break}
      ${EndIf}
      ${If} $2 = 0
        ; Both at their end, and every chunk was the same.
        StrCpy $R3 1
        ${Break}
      ${EndIf}
      System::Call 'ntdll::RtlCompareMemory(p R8, p R9, i r2) i .r6'
      ${IfThen} $6 <> $2 ${|} ${Break} ${|}
    ${Loop}
    System::Free $R8
    System::Free $R9
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p R4)'
  System::Call 'kernel32::CloseHandle(p R5)'
FunctionEnd

; Brings kivo.exe up to date without ever writing over a running one. The
; bundled kivo.exe is written beside the installed one as kivo.exe.new and
; compared with it byte for byte: the same file is left alone (every update
; of the application that ships the kivo.exe it shipped before). Any other
; (another version, but also the same version signed, re-branded or built
; with another execution level) takes its place: the two are swapped by
; renames, which Windows allows while kivo.exe runs, and the running one is
; moved aside under a name of its own and deleted by a later install, once
; nothing runs it.
Function InstallKivo
  ; Earlier kivo.exe files moved aside; one that still runs stays.
  Delete "$INSTDIR\kivo.exe.*.old"
  ClearErrors
  File "/oname=kivo.exe.new" "${KIVO_EXE}"
  ${If} ${Errors}
    Delete "$INSTDIR\kivo.exe.new"
    !insertmacro Fail "cannot write kivo.exe.new: kivo.xml is left as it was"
  ${EndIf}
  StrCpy $R0 "$INSTDIR\kivo.exe.new"
  StrCpy $R1 "$INSTDIR\kivo.exe"
  Call SameContent
  ${If} $R3 = 1
    Delete "$INSTDIR\kivo.exe.new"
    DetailPrint "kivo.exe is installed already, the same to the byte"
    Return
  ${EndIf}
  StrCpy $R0 "$INSTDIR\kivo.exe.new"
  Call FlushFile
  ${If} $R3 = 0
    Delete "$INSTDIR\kivo.exe.new"
    !insertmacro Fail "cannot flush kivo.exe.new: kivo.xml is left as it was"
  ${EndIf}
  StrCpy $R6 ""
  ${If} ${FileExists} "$INSTDIR\kivo.exe"
    System::Call 'kernel32::GetTickCount() i .R7'
    StrCpy $R6 "$INSTDIR\kivo.exe.$R7.old"
    StrCpy $R0 "$INSTDIR\kivo.exe"
    StrCpy $R1 $R6
    StrCpy $R2 ${MOVEFILE_WRITE_THROUGH}
    Call RenameWithRetries
    ${If} $R3 = 0
      Delete "$INSTDIR\kivo.exe.new"
      !insertmacro Fail "cannot move the installed kivo.exe aside: kivo.xml is left as it was"
    ${EndIf}
  ${EndIf}
  ; A start between the two renames finds no kivo.exe, and fails to start;
  ; an installer that dies here leaves kivo.exe.new, the one to rename.
  StrCpy $R0 "$INSTDIR\kivo.exe.new"
  StrCpy $R1 "$INSTDIR\kivo.exe"
  StrCpy $R2 ${MOVE_FLAGS}
  Call RenameWithRetries
  ${If} $R3 = 0
    ${If} $R6 != ""
      System::Call 'kernel32::MoveFileExW(w R6, w "$INSTDIR\kivo.exe", i ${MOVE_FLAGS})'
    ${EndIf}
    !insertmacro Fail "cannot rename kivo.exe.new to kivo.exe: kivo.xml is left as it was"
  ${EndIf}
FunctionEnd

; Copies the version into its directory and flushes it. Sets $R3 to 1 when
; all of it is on the disk, else 0.
Function CopyVersion
  StrCpy $R3 0
  ClearErrors
  CreateDirectory "$INSTDIR\${VERSION}"
  SetOutPath "$INSTDIR\${VERSION}"
  ${IfThen} ${Errors} ${|} Return ${|}
  File "/oname=${PROGRAM}" "${APP_EXE}"
  ${IfThen} ${Errors} ${|} Return ${|}
  StrCpy $R0 "$INSTDIR\${VERSION}\${PROGRAM}"
  Call FlushFile
FunctionEnd

Section
  ; 0. One installer at a time for this directory: the mutex is this
  ; application's own (per user, as the install is), and Windows releases it
  ; when the installer exits, however it ends. Two installers at once could
  ; each take the other's kivo.xml.new for its own.
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${INSTALLER_MUTEX}") p .r9'
  System::Call 'kernel32::WaitForSingleObject(p r9, i ${MUTEX_WAIT_MS}) i .r1'
  ; 0 is WAIT_OBJECT_0; 0x80 is WAIT_ABANDONED, an installer that died.
  ${If} $1 <> 0
  ${AndIf} $1 <> 0x80
    DetailPrint "another installer of ${PRODUCT_NAME} is still running"
    SetErrorLevel 2
    Abort "another installer of ${PRODUCT_NAME} is still running"
  ${EndIf}
  ClearErrors
  CreateDirectory "$INSTDIR"
  SetOutPath "$INSTDIR"
  ${If} ${Errors}
    SetErrorLevel 2
    Abort "cannot create $INSTDIR"
  ${EndIf}
  ; kivo.exe before anything names the new version, so that the version is
  ; announced to the kivo.exe that will keep it. Dying here changes nothing
  ; that kivo.exe reads.
  Call InstallKivo

  ; 1. Announce the new version. A start while kivo.xml.new is being written
  ; deletes nothing; one after it keeps ${VERSION}. Dying here leaves
  ; kivo.xml.new: starts keep ${VERSION} and still run the old version.
  ClearErrors
  FileOpen $0 "$INSTDIR\kivo.xml.new" w
  ${If} ${Errors}
    !insertmacro Fail "cannot write $INSTDIR\kivo.xml.new"
  ${EndIf}
  FileWrite $0 '<KivoInfo>$\r$\n'
  FileWrite $0 '  <VersionInfo Version="${VERSION}" Path="${VERSION}" File="${PROGRAM}"/>$\r$\n'
  FileWrite $0 '</KivoInfo>$\r$\n'
  System::Call 'kernel32::FlushFileBuffers(p r0) i .r1'
  FileClose $0
  ${If} ${Errors}
  ${OrIf} $1 = 0
    !insertmacro Fail "cannot write and flush $INSTDIR\kivo.xml.new"
  ${EndIf}

  ; 2. The new version, whole, beside the one in use. A start meanwhile runs
  ; the old version and leaves ${VERSION} alone, as kivo.xml.new names it.
  ; Dying here leaves a partial ${VERSION} that kivo.exe keeps until an
  ; installer runs again; a failure removes kivo.xml.new, and the next start
  ; deletes what was copied.
  ; A roll-back copies into a stale version's directory, which a start that
  ; began before kivo.xml.new may be removing: it holds every file there
  ; without sharing (error 32) until it has removed the version or, finding
  ; it announced, kept it. So the copy is tried again for a few seconds; a
  ; file in the directory's place never goes by waiting.
  ; (Its attributes, not a listing: a start holding the directory lets
  ; nobody list it.)
  System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\${VERSION}") i .r2'
  IntOp $3 $2 & ${FILE_ATTRIBUTE_DIRECTORY}
  ${If} $2 <> ${INVALID_FILE_ATTRIBUTES}
  ${AndIf} $3 = 0
    !insertmacro Fail "$INSTDIR\${VERSION} is a file: kivo.xml is left as it was"
  ${EndIf}
  StrCpy $R6 0
  ${Do}
    Call CopyVersion
    ${IfThen} $R3 = 1 ${|} ${Break} ${|}
    IntOp $R6 $R6 + 1
    ${If} $R6 >= ${COPY_TRIES}
      !insertmacro Fail "the copy of ${VERSION} failed: kivo.xml is left as it was"
    ${EndIf}
    Sleep ${COPY_PAUSE_MS}
  ${Loop}
  SetOutPath "$INSTDIR"

  ; 3. Switch, in one step. NSIS's own Rename fails when kivo.xml exists,
  ; and a Delete before it would leave a moment without any kivo.xml. A
  ; start before the rename runs the old version, one after it the new.
  ; Dying after the rename: the update is done.
  StrCpy $R0 "$INSTDIR\kivo.xml.new"
  StrCpy $R1 "$INSTDIR\kivo.xml"
  StrCpy $R2 ${MOVE_FLAGS}
  Call RenameWithRetries
  ${If} $R3 = 0
    !insertmacro Fail "cannot rename kivo.xml.new to kivo.xml: kivo.xml is left as it was"
  ${EndIf}

  ; The application is started through kivo.exe.
  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\kivo.exe"
SectionEnd
