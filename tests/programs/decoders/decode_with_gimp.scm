; Decodes pictures with GIMP's file plug-ins, which find the format from the file: for each FILE
; given, FILE.gimp.plain (the pixels as plain PPM) or FILE.gimp.err (why GIMP refused it). GIMP
; takes seconds to start, and each plug-in it runs a second, so that one run decodes many files,
; and the pixels are written here rather than by a saving plug-in. decode_with_gimp.sh runs it:
;   gimp-console -i -d -f -n \
;     -b '(begin (load "decode_with_gimp.scm") (decode-with-gimp (list "a.ras" "b.ras")))' \
;     -b '(gimp-quit 0)'

(define (write-pixels drawable width height port)
  (display "P3\n" port)
  (display width port)
  (display " " port)
  (display height port)
  (display "\n255\n" port)
  (let row ((y 0))
    (when (< y height)
      (let column ((x 0))
        (when (< x width)
          (let ((pixel (cadr (gimp-drawable-get-pixel drawable x y))))
            (display (vector-ref pixel 0) port)
            (display " " port)
            (display (vector-ref pixel 1) port)
            (display " " port)
            (display (vector-ref pixel 2) port)
            (display "\n" port))
          (column (+ x 1))))
      (row (+ y 1)))))

(define (decode-one-with-gimp path)
  (let ((image (car (gimp-file-load RUN-NONINTERACTIVE path path))))
    (if (not (= (car (gimp-image-base-type image)) RGB))
        (gimp-image-convert-rgb image))
    (let ((drawable (car (gimp-image-flatten image)))
          (port (open-output-file (string-append path ".gimp.plain"))))
      (write-pixels drawable (car (gimp-image-width image)) (car (gimp-image-height image)) port)
      (close-output-port port))
    (gimp-image-delete image)))

(define (write-gimp-refusal path)
  (let ((port (open-output-file (string-append path ".gimp.err"))))
    (display "GIMP could not load the file\n" port)
    (close-output-port port)))

(define (decode-with-gimp paths)
  (for-each (lambda (path)
              (catch (write-gimp-refusal path)
                     (decode-one-with-gimp path)))
            paths))
