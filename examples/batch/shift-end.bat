; Shift end at the depot: tomorrow's prices and route go out to the
; portable, the day's orders come back, and only once they are safely on
; the PC are they cleared from the portable (after a failed transfer every
; DELETE is skipped). Run it with:  kvcomm batch examples/batch/shift-end.bat
; PC names that are not absolute are taken from this file's folder.
ECHO: Shift end: prices and route out, orders in
SETTIME
DIRECTION: download
DESTDIR: A::\
FILE(OVERWRITE): prices.dat <> PRICES.DAT
FILE(OVERWRITE): route.txt <> ROUTE.TXT /HTLI=1

; The day's orders, into this folder.
DIRECTION: upload
DESTDIR: .
FILE(OVERWRITE): ORDERS.DAT <> orders-received.dat
DELETE: ORDERS.DAT
ECHO: Done
