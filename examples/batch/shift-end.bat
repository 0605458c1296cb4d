; Shift end at the depot: tomorrow's prices and route go out to the
; portable, the route is fetched back as a check, and the old route is
; cleared. Run it with:  kvcomm batch examples/batch/shift-end.bat
; PC names that are not absolute are taken from this file's folder.
ECHO: Shift end: prices and route out, check copy in
SETTIME
DIRECTION: download
DESTDIR: A::\
FILE(OVERWRITE): prices.dat <> PRICES.DAT
FILE(OVERWRITE): route.txt <> ROUTE.TXT /HTLI=1

; Back to the PC, into this folder, then clear the old route.
DIRECTION: upload
DESTDIR: .
FILE(OVERWRITE): ROUTE.TXT <> route-check.txt
DELETE: OLDROUTE.TXT
ECHO: Done
