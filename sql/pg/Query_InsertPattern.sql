insert into schedule_patterns (schedule_id, name, start_date, end_date, month_num, week_num, week_day, day_or_month_num, stamp)
values ({%1}, {%2}, {%3}, {%4}, {%5}, {%6}, {%7}, {%8}, nextval('stamp_seq'))
returning id, stamp
