insert into settings (key, bin, txt, type, stamp)
values ({%1}, {%2}, {%3}, {%4}, nextval('stamp_seq'))
on conflict (key) do update
set bin = excluded.bin, txt = excluded.txt, type = excluded.type, stamp = excluded.stamp
returning stamp
